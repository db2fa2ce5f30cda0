/*
 * Plays 16-bit PCM, pulled from a PcmSource, through one PulseAudio stream at a time on a
 * connection kept for the object's lifetime. PulseAudio's own thread asks for data and writeSome
 * fetches it from the source; when the source ends, a drain is requested, and its completion marks
 * the playback finished. The public methods and that thread share all state under the mainloop
 * lock. Positions are counted in frames since start.
 */
#include "PulseOutput.h"

#include "PlatformError.h"

#include <algorithm>
#include <pulse/pulseaudio.h>

namespace {

// Short enough that the first sound follows Play at once, long enough that the
// decoder wakes only a few dozen times a second.
constexpr pa_usec_t kTargetLatencyUsec = 150 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kHaltTimeoutUsec = 1 * PA_USEC_PER_SEC;

} // namespace

// Holds the mainloop lock for a scope. PulseAudio forbids taking it on the mainloop's own thread,
// where callbacks already run with it held, so the callbacks and the helpers they call go without.
class PulseOutput::Lock {
public:
    explicit Lock(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
private:
    pa_threaded_mainloop *loop_;
};

// These run on the mainloop thread. Those that change something waitFor may be waiting on end with
// a signal, without which the waiter would sleep on.
struct PulseOutput::Callbacks {
    static void contextState(pa_context *c, void *userdata)
    {
        auto *self = static_cast<PulseOutput *>(userdata);
        // While the constructor is connecting there is no stream, so a failure there is left for
        // the constructor to read from the context state.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->stream_)
            self->failed_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void streamState(pa_stream *s, void *userdata)
    {
        auto *self = static_cast<PulseOutput *>(userdata);
        // A stream being dropped is no longer stream_, so its late events cannot mark a newer one
        // as failed. The signal below is still sent for it, because dropStream may be waiting for
        // that very stream to end.
        if (s == self->stream_) {
            pa_stream_state_t state = pa_stream_get_state(s);
            if (state == PA_STREAM_FAILED)
                self->failed_ = true;
            else if (state == PA_STREAM_READY && self->corked_)
                if (pa_operation *op = pa_stream_cork(s, 1, nullptr, nullptr))
                    pa_operation_unref(op);
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void streamWrite(pa_stream *s, size_t bytes, void *userdata)
    {
        auto *self = static_cast<PulseOutput *>(userdata);
        if (s == self->stream_)
            self->writeSome(bytes);
    }

    static void drained(pa_stream *s, int success, void *userdata)
    {
        auto *self = static_cast<PulseOutput *>(userdata);
        // Released and cleared first, so that dropStream below does not cancel an operation that
        // has already completed.
        if (self->drain_) {
            pa_operation_unref(self->drain_);
            self->drain_ = nullptr;
        }
        if (success && s == self->stream_ && !self->failed_) {
            self->finished_ = true;
            // Must be set here: once the stream is gone, heardLocked can only answer with
            // lastHeard_.
            self->lastHeard_ = self->written_;
            // Nothing is left to play: let the stream go now, so that no timing
            // updates keep the process awake after the end.
            self->dropStream(false);
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void timeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
    {
        auto *self = static_cast<PulseOutput *>(userdata);
        self->timedOut_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }
};

PulseOutput::PulseOutput()
{
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        throw SoundServerError("Cannot connect to the sound server: Out of memory");
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop_);

    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvanta");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "corvanta");
    context_ = pa_context_new_with_proplist(api, "Corvanta", props);
    pa_proplist_free(props);
    if (!context_) {
        pa_threaded_mainloop_free(loop_);
        throw SoundServerError("Cannot connect to the sound server: Out of memory");
    }
    pa_context_set_state_callback(context_, &Callbacks::contextState, this);

    std::string error;
    if (pa_threaded_mainloop_start(loop_) < 0) {
        error = pa_strerror(PA_ERR_INTERNAL);
    } else {
        Lock lock(loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            error = pa_strerror(pa_context_errno(context_));
        } else {
            waitFor([](const PulseOutput *o) {
                return pa_context_get_state(o->context_) == PA_CONTEXT_READY
                       || !PA_CONTEXT_IS_GOOD(pa_context_get_state(o->context_));
            }, kConnectTimeoutUsec);
            pa_context_state_t state = pa_context_get_state(context_);
            // A state that is still good but not ready means the wait ran out, and the context
            // then holds no error of its own.
            if (state != PA_CONTEXT_READY)
                error = pa_strerror(PA_CONTEXT_IS_GOOD(state) ? int(PA_ERR_TIMEOUT)
                                                              : pa_context_errno(context_));
        }
    }
    if (!error.empty()) {
        // The lock was released at the end of the block above. Stopping waits for the mainloop
        // thread, which would hang if this thread still held the lock.
        pa_threaded_mainloop_stop(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        throw SoundServerError("Cannot connect to the sound server: " + error);
    }
}

PulseOutput::~PulseOutput()
{
    {
        Lock lock(loop_);
        dropStream(false);
    }
    // With the thread stopped no callback can run any more, so the rest needs no lock.
    pa_threaded_mainloop_stop(loop_);
    // Disconnecting changes the context's state, so the callback is removed first and cannot reach
    // an object being torn down.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

// Call with the lock held and not from a callback: the wait gives the lock up while it sleeps,
// which lets the callbacks run and change the state. Signals also arrive for other events, so the
// condition is tested again after each one. timedOut_ is shared, so only one wait may run at a
// time.
bool PulseOutput::waitFor(bool (*done)(const PulseOutput *), uint64_t timeoutUsec)
{
    timedOut_ = false;
    pa_time_event *timer = pa_context_rttime_new(context_, pa_rtclock_now() + timeoutUsec,
                                                 &Callbacks::timeout, this);
    while (!done(this) && !timedOut_)
        pa_threaded_mainloop_wait(loop_);
    if (timer)
        pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Tested once more, so a condition met just as the time ran out still counts.
    return done(this);
}

// True means only that the stream was requested. The server may still refuse it later, which then
// shows in failed().
bool PulseOutput::start(long rate, int channels, const std::string &name, PcmSource *source)
{
    Lock lock(loop_);
    dropStream(false);
    // Set after dropStream, which clears source_ when it drops a stream.
    source_ = source;
    rate_ = rate;
    // Two bytes per sample, so a stereo frame is 4 bytes.
    frameBytes_ = size_t(channels) * 2;
    written_ = 0;
    lastHeard_ = 0;
    sourceEnded_ = finished_ = failed_ = corked_ = false;
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        failed_ = true; // the connection has gone: say so to whoever asks
        return false;
    }

    pa_sample_spec format{PA_SAMPLE_S16NE, uint32_t(rate), uint8_t(channels)};
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    // Property values must be UTF-8; file names need not be.
    char *title = pa_utf8_filter(name.c_str());
    stream_ = pa_stream_new_with_proplist(context_, title ? title : "Corvanta", &format, nullptr, props);
    pa_xfree(title);
    pa_proplist_free(props);
    if (!stream_)
        return false;
    pa_stream_set_state_callback(stream_, &Callbacks::streamState, this);
    pa_stream_set_write_callback(stream_, &Callbacks::streamWrite, this);

    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server.
    attr.maxlength = uint32_t(-1);
    // At 44100 Hz stereo, 150 ms is 6615 frames or 26460 bytes.
    attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUsec, &format));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE
                                   | PA_STREAM_ADJUST_LATENCY);
    // NULL device: the server routes the stream to the default sink (or where
    // the user moved this application before).
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        dropStream(false);
        return false;
    }
    return true;
}

void PulseOutput::setPaused(bool paused)
{
    Lock lock(loop_);
    if (!stream_ || failed_)
        return;
    // start clears this flag, so a pause has to be requested after start to affect the new stream.
    corked_ = paused;
    // A stream still being created is corked by streamState once it is ready.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY)
        if (pa_operation *op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr))
            pa_operation_unref(op);
}

PulseOutput::Halted PulseOutput::halt()
{
    Lock lock(loop_);
    // Read before the stream is dropped, while its clock can still be asked.
    Halted result{finished_ ? written_ : heardLocked(), finished_};
    dropStream(true);
    finished_ = failed_ = false;
    return result;
}

int64_t PulseOutput::heardLocked() const
{
    if (!stream_ || failed_)
        return lastHeard_;
    pa_usec_t usec = 0;
    // Fails with "no data" until the first timing update has arrived.
    if (pa_stream_get_time(stream_, &usec) < 0)
        return lastHeard_;
    // 1.5 s at 44100 Hz gives 66150 frames.
    int64_t frames = int64_t(usec * uint64_t(rate_) / PA_USEC_PER_SEC);
    // The clock runs on through an underrun, but nothing beyond what was written
    // can have been heard.
    lastHeard_ = std::clamp(frames, lastHeard_, written_);
    return lastHeard_;
}

int64_t PulseOutput::heardFrames() const
{
    Lock lock(loop_);
    return heardLocked();
}

bool PulseOutput::running() const
{
    Lock lock(loop_);
    // A paused stream still counts as running; a finished one does not, since drained has dropped
    // it.
    return stream_ && !failed_;
}

bool PulseOutput::finished() const
{
    Lock lock(loop_);
    return finished_;
}

bool PulseOutput::failed() const
{
    Lock lock(loop_);
    return failed_;
}

// Runs on the mainloop thread with the lock held, so the source's fill must not call the methods
// here that take the lock. With 4-byte frames and a request for 10 bytes, 8 are written and the
// remaining 2 end the loop.
void PulseOutput::writeSome(size_t bytes)
{
    while (bytes >= frameBytes_ && !sourceEnded_) {
        void *buf = nullptr;
        size_t size = bytes;
        // Decoding straight into the server's shared memory saves a copy.
        if (pa_stream_begin_write(stream_, &buf, &size) < 0 || !buf)
            return;
        // The server may offer a larger or smaller buffer than asked for. Cutting to whole frames
        // keeps the channels from shifting against each other.
        size = std::min(size, bytes);
        size -= size % frameBytes_;
        bool end = false;
        size_t got = size ? source_->fill(buf, size, end) : 0;
        // A buffer obtained from pa_stream_begin_write has to be either written or cancelled.
        if (got > 0)
            pa_stream_write(stream_, buf, got, nullptr, 0, PA_SEEK_RELATIVE);
        else
            pa_stream_cancel_write(stream_);
        written_ += int64_t(got / frameBytes_);
        bytes -= got;
        if (end) {
            // The last piece may carry data as well as the end, so it is written before the drain
            // is requested. From here on the source is not asked again.
            sourceEnded_ = true;
            // The end is the source's end plus a completed drain, never an underrun.
            drain_ = pa_stream_drain(stream_, &Callbacks::drained, this);
            if (!drain_)
                failed_ = true;
        } else if (got < size || got == 0) {
            return;   // the source has nothing more just now; wait for the next request
        }
    }
}

// Needs the lock. Pass wait only from outside the mainloop thread, as halt does; a callback that
// waited would block the thread that has to deliver the event. Once this returns, the dropped
// stream asks the source for nothing more.
void PulseOutput::dropStream(bool wait)
{
    // Cancelled so that drained is not called for a stream that was stopped early.
    if (drain_) {
        pa_operation_cancel(drain_);
        pa_operation_unref(drain_);
        drain_ = nullptr;
    }
    if (!stream_)
        return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream *stream = stream_;
    stream_ = nullptr;   // from here on its state changes are no failure
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_disconnect(stream) == 0 && wait) {
        struct Waiting { static bool gone(pa_stream *s) { return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); } };
        // waitFor takes a plain function pointer, which cannot capture the stream, so it travels
        // in a member.
        pendingStream_ = stream;
        waitFor([](const PulseOutput *o) { return Waiting::gone(o->pendingStream_); }, kHaltTimeoutUsec);
        pendingStream_ = nullptr;
    }
    // PulseAudio may keep the stream alive until the server confirms the disconnect, so its
    // callback must no longer point at this object.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    source_ = nullptr;
}
