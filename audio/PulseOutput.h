#pragma once
// The PulseAudio output of TMediaPlayer: one playback stream per OutputStream,
// on the process's shared connection to the server (PulseConnection), which is
// kept for the life of the object and made again in the background when it
// fails. A stream started while there is no connection tries one at once, and
// waits for it at most 5 s.
//
// Threads: everything that touches libpulse runs on the connection's
// pa_threaded_mainloop thread. The public members (any thread) only queue a
// command and wake that thread, so none of them ever waits for the server. The
// write callback only copies from the stream's ring; it never decodes or reads a
// file. Failures (no server, the connection lost, a stream refused, a drain
// that failed, no output device) reach the stream as its Failed state, also
// when the connection goes while the output asks the server why.
// A stream dropped is taken off the server, also one the server has not
// confirmed yet: it goes as soon as the server has made it. The tracks of a
// run follow each other in its one server stream; a cut takes back what the
// server holds beyond it by writing silence over it and writing on from the
// cut. A run that follows another of another format (OutputStream::after) is
// made on the server at once, held, and let go in the callback that hears the
// other's end. Near a track's start a timer wakes the thread when it is due
// to be heard, so that the player hears of it within a few milliseconds.
// The server's clock is asked for when the stream starts, stops or runs dry,
// and every few seconds; in between the output carries it on with its own,
// so that the thread wakes about once a second while a track plays.
#include "AudioOutput.h"
#include "PulseConnection.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct pa_stream;
struct pa_io_event;
struct pa_time_event;
typedef uint64_t pa_usec_t;

class PulseOutput : public AudioOutput, private PulseConnection::Listener {
public:
    // Joins the shared connection (made in the background); returns at once.
    PulseOutput();
    // Drops every stream; never waits for the server.
    ~PulseOutput() override;
    PulseOutput(const PulseOutput &) = delete;
    PulseOutput &operator=(const PulseOutput &) = delete;

    void start(const std::shared_ptr<OutputStream> &stream) override;
    void update(const std::shared_ptr<OutputStream> &stream) override;
    void drop(const std::shared_ptr<OutputStream> &stream) override;

    struct Callbacks;   // the C callbacks
    struct Entry;       // one stream on the server
    struct Refusal;     // a failed stream, until the server says why

private:
    friend struct Callbacks;
    enum class Command { Start, Update, Drop };
    struct Queued {
        Command command;
        std::shared_ptr<OutputStream> stream;
    };
    void post(Command command, const std::shared_ptr<OutputStream> &stream);

    // Mainloop thread only.
    void connectionReady(pa_context *context) override;
    void connectionLost(bool wasReady, int error) override;
    void runCommands();
    void stopWaiting();
    void failWaiting(const std::string &text);
    void openStream(Entry &entry);
    void update(Entry &entry);
    void cork(Entry &entry, bool corked);
    void askTiming(Entry &entry);
    void takeReport(Entry &entry);
    static pa_usec_t clockNow(const Entry &entry);
    void takeBack(Entry &entry, int64_t frames);
    void writeSome(Entry &entry);
    void publishHeard(Entry &entry);
    void watchBoundary(Entry &entry);
    void ended(Entry &entry);
    void streamFailed(Entry &entry, int error, bool drain);
    void settle(Refusal *refusal, const std::string &text);
    void settleAll(const std::string &text);   // empty: each with its own text
    void release(Entry &entry);
    Entry *find(const OutputStream *stream);
    void forget(Entry *entry);

    std::shared_ptr<PulseConnection> connection_;
    pa_context *context() const { return connection_->context(); }
    pa_time_event *waitTimer_ = nullptr;   // limits how long streams wait for a connection
    int wakeFd_ = -1;
    pa_io_event *wakeEvent_ = nullptr;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::unique_ptr<Refusal>> refusals_;

    std::mutex queueMutex_;           // held only to push or take commands
    std::deque<Queued> queue_;
};
