#pragma once
// The PulseAudio output of TMediaPlayer: one connection to the server for the
// life of the object, made in the background and made again (in the background)
// when a stream is started after it failed; one playback stream per
// OutputStream.
//
// Threads: everything that touches libpulse runs on the object's own
// pa_threaded_mainloop thread. The public members (any thread) only queue a
// command and wake that thread, so none of them ever waits for the server. The
// write callback only copies from the stream's ring; it never decodes or reads a
// file. Failures (no server, the connection lost, a stream refused, a drain
// that failed, no output device) reach the stream as its Failed state.
#include "AudioOutput.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_io_event;
struct pa_time_event;

class PulseOutput : public AudioOutput {
public:
    // Starts the thread and begins connecting; returns at once.
    PulseOutput();
    // Stops the thread (which never waits for the server) and drops every stream.
    ~PulseOutput() override;
    PulseOutput(const PulseOutput &) = delete;
    PulseOutput &operator=(const PulseOutput &) = delete;

    void start(const std::shared_ptr<OutputStream> &stream) override;
    void update(const std::shared_ptr<OutputStream> &stream) override;
    void drop(const std::shared_ptr<OutputStream> &stream) override;

    struct Callbacks;   // the C callbacks
    struct Entry;       // one stream on the server

private:
    friend struct Callbacks;
    enum class Command { Start, Update, Drop };
    void post(Command command, const std::shared_ptr<OutputStream> &stream);

    // Mainloop thread only.
    void runCommands();
    void connect();
    void contextFailed(int error = 0);
    void openStream(Entry &entry);
    void update(Entry &entry);
    void writeSome(Entry &entry);
    void publishHeard(Entry &entry);
    void streamFailed(Entry &entry, int error, bool drain);
    void release(Entry &entry);
    Entry *find(const OutputStream *stream);
    void forget(Entry *entry);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    bool everReady_ = false;          // the current context got as far as ready
    pa_time_event *connectTimer_ = nullptr;
    int wakeFd_ = -1;
    pa_io_event *wakeEvent_ = nullptr;
    std::vector<std::unique_ptr<Entry>> entries_;

    std::mutex queueMutex_;           // held only to push or take commands
    std::deque<std::pair<Command, std::shared_ptr<OutputStream>>> queue_;
};
