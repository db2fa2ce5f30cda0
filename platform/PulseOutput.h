#pragma once
// The sound-output half of TMediaPlayer: one connection to the PulseAudio server
// (its own pa_threaded_mainloop thread) and at most one playback stream at a time.
//
// Threads: every public member is called from the owner's thread. The stream's
// callbacks, and with them PcmSource::fill, run on the mainloop thread with the
// mainloop lock held; the public members take the same lock, and none of them
// holds it for longer than one callback lasts unless it says that it blocks.
// Units: frames (one sample per channel) since the stream started.
#include <cstddef>
#include <cstdint>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

class PcmSource {
public:
    virtual ~PcmSource() = default;
    // Fills buf with up to `bytes` of interleaved s16 PCM; returns the bytes
    // written; sets `end` when the source has nothing more. Output thread.
    virtual size_t fill(void *buf, size_t bytes, bool &end) = 0;
};

class PulseOutput {
public:
    // Connects to the server. Blocks until it is ready, at most a few seconds.
    // Throws PlatformError with libpulse's text when no server can be reached.
    PulseOutput();
    // Drops the stream and the connection; no callback runs after it.
    ~PulseOutput();
    PulseOutput(const PulseOutput &) = delete;
    PulseOutput &operator=(const PulseOutput &) = delete;

    // Starts a new stream that pulls from `source` until its end and then drains.
    // Does not wait for the server. Returns false when the server refuses (the
    // connection has gone); nothing plays then.
    bool start(long rate, int channels, const std::string &name, PcmSource *source);
    // Corks or uncorks the stream; does not wait. Nothing when no stream runs.
    void setPaused(bool paused);
    // Drops the stream, waiting briefly until the server has let it go; returns
    // the frames heard up to that moment. The source is not called afterwards.
    struct Halted {
        int64_t heard;   // frames heard when the stream was dropped
        bool finished;   // it had played to the source's end
    };
    Halted halt();

    // Frames heard so far: the stream's time (frames written minus what the server
    // has not yet played), never more than was written. Holds still when the
    // connection has failed.
    int64_t heardFrames() const;
    bool running() const;    // a stream exists and neither finished nor failed
    bool finished() const;   // the source ended and the server played it all
    bool failed() const;     // the stream or the connection broke

    struct Callbacks;        // the C callbacks, given access to the members below
private:
    friend struct Callbacks;
    class Lock;

    bool waitFor(bool (*done)(const PulseOutput *), uint64_t timeoutUsec);
    int64_t heardLocked() const;
    void writeSome(size_t bytes);
    void dropStream(bool wait);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    pa_operation *drain_ = nullptr;
    PcmSource *source_ = nullptr;
    long rate_ = 0;
    size_t frameBytes_ = 0;
    int64_t written_ = 0;            // frames handed to the current stream
    mutable int64_t lastHeard_ = 0;  // kept for when the server stops answering
    bool sourceEnded_ = false;
    bool finished_ = false;
    bool failed_ = false;
    bool corked_ = false;            // wanted paused; applied once the stream is ready
    bool timedOut_ = false;
    pa_stream *pendingStream_ = nullptr; // the stream halt() waits to see go
};
