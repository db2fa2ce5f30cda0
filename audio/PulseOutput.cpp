#include "PulseOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// What the server holds of a stream. Long, so that it asks for more only once
// a second: Pause corks and Stop disconnects at once whatever it holds, a cut
// takes back what it holds beyond it, and the position leaves out what it has
// not played yet. The server gives the sink (tlength - 2 minreq) / 2 of it,
// here half a second, which it hands back a few blocks at a time: far less
// and it mixes hundreds of times a second.
constexpr pa_usec_t kTargetLatencyUsec = 3000 * PA_USEC_PER_MSEC;
// How much it asks for at a time, so that the output's thread (and the
// decoder after it) wakes once a second rather than at every block the sink
// mixes, with more than a second in hand for a busy machine.
constexpr pa_usec_t kAskForUsec = 1000 * PA_USEC_PER_MSEC;
// The server's clock is asked for when it starts, stops or may have: at the
// stream's start, a cork, the server's word that it started or ran dry; in
// between it is carried on here with ours. Asked for again this often while
// writing, it keeps a sound card's clock, which drifts from ours, within a
// few milliseconds.
constexpr pa_usec_t kTimingEveryUsec = 3 * PA_USEC_PER_SEC;
// What it waits for before it starts to play, so that the first sound follows
// Play at once rather than once the whole buffer is full.
constexpr pa_usec_t kStartAfterUsec = 50 * PA_USEC_PER_MSEC;
// A server that has not answered a stream's wait for a connection by then
// counts as unreachable.
constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;

const char *const kLost = "The connection to the sound server was lost";
const char *const kNoDevice = "There is no sound output device";

std::string cannotConnect(int error) { return std::string("Cannot connect to the sound server: ") + pa_strerror(error); }

} // namespace

struct PulseOutput::Entry {
    PulseOutput *owner = nullptr;
    std::shared_ptr<OutputStream> stream;
    pa_stream *pa = nullptr;
    pa_operation *drain = nullptr;
    pa_time_event *boundaryTimer = nullptr;   // due when the next track begins to be heard
    int64_t written = 0;      // frames of the run taken from the ring and written to the server
    int64_t serverIndex = 0;  // where the server's write index stands (beyond `written` after a cut)
    int64_t queued = 0;       // how far the server's queue reaches (silence past `written` after a cut)
    int64_t lastHeard = 0;
    // The server's clock at its last report, when that came (our clock), and
    // whether it ran then; none until the first report.
    bool clockKnown = false;
    bool clockRuns = false;
    pa_usec_t clockUsec = 0;
    pa_usec_t clockAt = 0;
    pa_usec_t timingAskedAt = 0;   // when the server was last asked for its clock
    bool draining = false;
    bool corked = false;
    // Held until the run before it (OutputStream::after) has been heard to its end.
    const OutputStream *heldBehind = nullptr;
};

// A stream that failed while the server is there, until the server says
// whether any output device is left (which decides what the user is told).
struct PulseOutput::Refusal {
    PulseOutput *owner = nullptr;
    std::shared_ptr<OutputStream> stream;
    std::string text;          // what the user is told if a device is left
    pa_operation *query = nullptr;
};

struct PulseOutput::Callbacks {
    static void wake(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t, void *userdata)
    {
        uint64_t count;
        while (::read(fd, &count, sizeof count) > 0) {
        }
        static_cast<PulseOutput *>(userdata)->runCommands();
    }

    static void waitTimeout(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *userdata)
    {
        auto *self = static_cast<PulseOutput *>(userdata);
        api->time_free(event);
        self->waitTimer_ = nullptr;
        self->failWaiting(cannotConnect(PA_ERR_TIMEOUT));
    }

    static void streamState(pa_stream *s, void *userdata)
    {
        auto *entry = static_cast<Entry *>(userdata);
        PulseOutput *self = entry->owner;
        pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY) {
            self->askTiming(*entry);
            if (!entry->heldBehind) {
                OutputStream::State waiting = OutputStream::State::Waiting;
                entry->stream->state.compare_exchange_strong(waiting, OutputStream::State::Playing);
            }
            self->update(*entry);
        } else if (state == PA_STREAM_FAILED && self->connection_->ready()) {
            // A failed connection is the context's to report, for every stream at once.
            self->streamFailed(*entry, pa_context_errno(self->context()), false);
        }
    }

    // A stream let go before the server confirmed it: libpulse can neither
    // disconnect it yet nor would it ever tell the server later, so it would
    // stay there for the life of the connection. It goes once the server has it.
    static void letGoOnceMade(pa_stream *s, void *)
    {
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED)
            return;
        pa_stream_set_state_callback(s, nullptr, nullptr);
        if (state == PA_STREAM_READY)
            pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    static void streamWrite(pa_stream *, size_t, void *userdata)
    {
        auto *entry = static_cast<Entry *>(userdata);
        entry->owner->writeSome(*entry);
    }

    static void latency(pa_stream *, void *userdata)
    {
        auto *entry = static_cast<Entry *>(userdata);
        entry->owner->takeReport(*entry);
    }

    // The server started playing the stream, or ran out of data to play.
    static void startedOrDry(pa_stream *, void *userdata)
    {
        auto *entry = static_cast<Entry *>(userdata);
        entry->owner->askTiming(*entry);
    }

    static void boundaryDue(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *userdata)
    {
        auto *entry = static_cast<Entry *>(userdata);
        api->time_free(event);
        entry->boundaryTimer = nullptr;
        entry->owner->publishHeard(*entry);
    }

    static void drained(pa_stream *, int success, void *userdata)
    {
        auto *entry = static_cast<Entry *>(userdata);
        if (entry->drain) {
            pa_operation_unref(entry->drain);
            entry->drain = nullptr;
        }
        if (!success) {
            entry->owner->streamFailed(*entry, pa_context_errno(entry->owner->context()), true);
            return;
        }
        entry->owner->ended(*entry);
    }

    static void serverInfo(pa_context *c, const pa_server_info *info, void *userdata)
    {
        auto *refusal = static_cast<Refusal *>(userdata);
        if (pa_context_get_state(c) != PA_CONTEXT_READY)
            refusal->owner->settle(refusal, kLost);
        else if (!info || !info->default_sink_name || !*info->default_sink_name)
            refusal->owner->settle(refusal, kNoDevice);
        else
            refusal->owner->settle(refusal, refusal->text);
    }
};

PulseOutput::PulseOutput() : connection_(PulseConnection::join())
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!connection_->running() || wakeFd_ < 0)
        return;   // every stream fails at once (see post)
    connection_->lock();
    pa_mainloop_api *api = connection_->api();
    wakeEvent_ = api->io_new(api, wakeFd_, PA_IO_EVENT_INPUT, &Callbacks::wake, this);
    connection_->add(this);
    connection_->unlock();
}

PulseOutput::~PulseOutput()
{
    if (wakeEvent_) {
        // The loop's thread holds the lock only while it handles something, so
        // this never waits for the server. Afterwards nothing calls back here.
        connection_->lock();
        for (auto &entry : entries_)
            release(*entry);
        entries_.clear();
        settleAll("");
        connection_->remove(this);
        stopWaiting();
        connection_->api()->io_free(wakeEvent_);
        connection_->unlock();
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    connection_->leave();
}

void PulseOutput::post(Command command, const std::shared_ptr<OutputStream> &stream)
{
    if (!wakeEvent_) {
        if (command == Command::Start)
            stream->fail(cannotConnect(PA_ERR_INTERNAL));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back({command, stream});
    }
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;   // a full counter already wakes the thread
}

void PulseOutput::start(const std::shared_ptr<OutputStream> &stream) { post(Command::Start, stream); }
void PulseOutput::update(const std::shared_ptr<OutputStream> &stream) { post(Command::Update, stream); }
void PulseOutput::drop(const std::shared_ptr<OutputStream> &stream) { post(Command::Drop, stream); }

void PulseOutput::runCommands()
{
    std::deque<Queued> commands;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        commands.swap(queue_);
    }
    for (auto &[command, stream] : commands) {
        Entry *entry = find(stream.get());
        switch (command) {
        case Command::Start:
            if (entry || stream->cancelled.load())
                break;
            entries_.push_back(std::make_unique<Entry>());
            entry = entries_.back().get();
            entry->owner = this;
            entry->stream = stream;
            // A run of another format waits for the one before it, unless
            // that one has been heard to its end already.
            if (stream->after && find(stream->after.get()))
                entry->heldBehind = stream->after.get();
            stream->after.reset();
            if (connection_->ready()) {
                openStream(*entry);
                break;
            }
            connection_->connectNow();   // it may be waiting to try again
            if (!waitTimer_ && find(stream.get())) {   // (a failed attempt has failed it)
                pa_mainloop_api *api = connection_->api();
                timeval when;
                pa_gettimeofday(&when);
                pa_timeval_add(&when, kConnectTimeoutUsec);
                waitTimer_ = api->time_new(api, &when, &Callbacks::waitTimeout, this);
            }
            break;
        case Command::Update:
            if (entry)
                update(*entry);
            break;
        case Command::Drop:
            if (entry)
                forget(entry);
            break;
        }
    }
}

void PulseOutput::connectionReady(pa_context *)
{
    stopWaiting();
    // Opening may fail and forget a stream: walk a copy.
    std::vector<const OutputStream *> waiting;
    for (auto &entry : entries_)
        if (!entry->pa)
            waiting.push_back(entry->stream.get());
    for (const OutputStream *stream : waiting)
        if (Entry *entry = find(stream))
            openStream(*entry);
}

void PulseOutput::connectionLost(bool wasReady, int error)
{
    const std::string text = wasReady ? std::string(kLost) : cannotConnect(error);
    for (auto &entry : entries_) {
        entry->stream->fail(text);
        release(*entry);
    }
    entries_.clear();
    // The server can no longer say what became of the streams it refused
    // (libpulse drops the questions without an answer).
    settleAll(text);
    stopWaiting();
}

void PulseOutput::stopWaiting()
{
    if (waitTimer_) {
        connection_->api()->time_free(waitTimer_);
        waitTimer_ = nullptr;
    }
}

void PulseOutput::failWaiting(const std::string &text)
{
    for (auto &entry : entries_)
        if (!entry->pa)
            entry->stream->fail(text);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const std::unique_ptr<Entry> &entry) { return !entry->pa; }),
                   entries_.end());
}

void PulseOutput::openStream(Entry &entry)
{
    OutputStream &s = *entry.stream;
    pa_sample_spec format{PA_SAMPLE_S16NE, uint32_t(s.rate), uint8_t(s.channels)};
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    // Property values must be UTF-8; file names need not be.
    char *title = pa_utf8_filter(s.title.c_str());
    entry.pa = pa_stream_new_with_proplist(context(), title ? title : "Corvanta", &format, nullptr, props);
    pa_xfree(title);
    pa_proplist_free(props);
    if (!entry.pa) {
        streamFailed(entry, pa_context_errno(context()), false);
        return;
    }
    pa_stream_set_state_callback(entry.pa, &Callbacks::streamState, &entry);
    pa_stream_set_write_callback(entry.pa, &Callbacks::streamWrite, &entry);
    pa_stream_set_latency_update_callback(entry.pa, &Callbacks::latency, &entry);
    pa_stream_set_started_callback(entry.pa, &Callbacks::startedOrDry, &entry);
    pa_stream_set_underflow_callback(entry.pa, &Callbacks::startedOrDry, &entry);

    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUsec, &format));
    attr.prebuf = uint32_t(pa_usec_to_bytes(kStartAfterUsec, &format));
    attr.minreq = uint32_t(pa_usec_to_bytes(kAskForUsec, &format));
    attr.fragsize = uint32_t(-1);
    entry.corked = s.paused.load() || entry.heldBehind;
    // The clock is asked for when it matters (askTiming) and carried on here
    // (clockNow): libpulse's automatic updates would wake this thread every few
    // milliseconds after each write, and its interpolation strays on so few.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (entry.corked ? PA_STREAM_START_CORKED : 0));
    // NULL device: the server routes the stream to the default sink (or where
    // the user moved this application before).
    if (pa_stream_connect_playback(entry.pa, nullptr, &attr, flags, nullptr, nullptr) < 0)
        streamFailed(entry, pa_context_errno(context()), false);
}

void PulseOutput::cork(Entry &entry, bool corked)
{
    if (corked == entry.corked)
        return;
    // The clock stops here; it runs again once the server says it plays.
    entry.clockUsec = clockNow(entry);
    entry.clockAt = pa_rtclock_now();
    entry.clockRuns = false;
    entry.corked = corked;
    if (pa_operation *op = pa_stream_cork(entry.pa, corked ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(op);
    // The server's report sets the clock going again: PulseAudio also says
    // when it starts, a server that does not is covered here.
    askTiming(entry);
}

pa_usec_t PulseOutput::clockNow(const Entry &entry)
{
    return entry.clockRuns ? entry.clockUsec + (pa_rtclock_now() - entry.clockAt) : entry.clockUsec;
}

void PulseOutput::takeReport(Entry &entry)
{
    const pa_timing_info *timing = pa_stream_get_timing_info(entry.pa);
    pa_usec_t usec = 0;
    // The time played at the report, less what the sink holds, plus the
    // report's way here.
    if (!timing || pa_stream_get_time(entry.pa, &usec) < 0)
        return;
    entry.clockKnown = true;
    entry.clockUsec = usec;
    entry.clockAt = pa_rtclock_now();
    entry.clockRuns = timing->playing && !entry.corked;
    publishHeard(entry);
}

void PulseOutput::askTiming(Entry &entry)
{
    entry.timingAskedAt = pa_rtclock_now();
    if (pa_operation *op = pa_stream_update_timing_info(entry.pa, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseOutput::update(Entry &entry)
{
    // A cut is done at once even while the server makes the stream: nothing
    // of it was written there yet.
    if (!entry.pa || pa_stream_get_state(entry.pa) != PA_STREAM_READY) {
        entry.stream->applyCut(entry.written);
        return;
    }
    cork(entry, entry.stream->paused.load() || entry.heldBehind);
    writeSome(entry);
}

void PulseOutput::takeBack(Entry &entry, int64_t frames)
{
    // Silence goes over what the server holds beyond the cut, since a write
    // cannot shorten its queue; the next write goes back to the cut and
    // writes over that silence.
    const size_t frame = entry.stream->frameBytes();
    int64_t offset = (entry.written - frames - entry.serverIndex) * int64_t(frame);
    for (int64_t left = frames * int64_t(frame); left > 0;) {
        void *buf = nullptr;
        size_t size = size_t(left);
        if (pa_stream_begin_write(entry.pa, &buf, &size) < 0 || !buf)
            break;
        size = std::min(size, size_t(left));
        std::memset(buf, 0, size);
        pa_stream_write(entry.pa, buf, size, nullptr, offset, PA_SEEK_RELATIVE);
        offset = 0;
        left -= int64_t(size);
    }
    entry.serverIndex = entry.written;
    entry.written -= frames;
}

void PulseOutput::writeSome(Entry &entry)
{
    if (!entry.pa || pa_stream_get_state(entry.pa) != PA_STREAM_READY)
        return;
    OutputStream &s = *entry.stream;
    if (const int64_t back = s.applyCut(entry.written); back >= 0) {
        // The end it was draining towards was cut away: more comes after the cut.
        if (entry.drain) {
            pa_operation_cancel(entry.drain);
            pa_operation_unref(entry.drain);
            entry.drain = nullptr;
        }
        entry.draining = false;
        if (back > 0)
            takeBack(entry, back);
    }
    if (entry.draining)
        return;
    const size_t frame = s.frameBytes();
    size_t wanted = pa_stream_writable_size(entry.pa);
    if (wanted == size_t(-1))
        return;
    // What a cut took back the server holds as silence, already counted as
    // written: it is written over again at once, whatever the server asks for.
    wanted += size_t(std::max<int64_t>(entry.queued - entry.written, 0)) * frame;
    while (wanted >= frame) {
        const size_t ready = s.readable(entry.written);
        if (ready == 0)
            break;
        size_t size = std::min(wanted, ready);
        void *buf = nullptr;
        // Copying straight into the server's shared memory saves a copy.
        if (pa_stream_begin_write(entry.pa, &buf, &size) < 0 || !buf)
            break;
        size = std::min({size, wanted, ready});
        size -= size % frame;
        if (size == 0) {
            pa_stream_cancel_write(entry.pa);
            break;
        }
        s.ring->read(buf, size);
        // After a cut, the first write goes back to where the cut was.
        const int64_t seek = (entry.written - entry.serverIndex) * int64_t(frame);
        pa_stream_write(entry.pa, buf, size, nullptr, seek, PA_SEEK_RELATIVE);
        entry.written += int64_t(size / frame);
        entry.serverIndex = entry.written;
        entry.queued = std::max(entry.queued, entry.written);
        wanted -= size;
    }
    s.written.store(entry.written);
    // A clock not known to run is asked for at the writes every tenth of a
    // second: a server that does not say when it starts is not left standing.
    const pa_usec_t every = entry.clockRuns ? kTimingEveryUsec : 100 * PA_USEC_PER_MSEC;
    if (!entry.corked && pa_rtclock_now() - entry.timingAskedAt >= every)
        askTiming(entry);
    // The decoder refills the ring in large blocks, once half of it is free.
    if (s.ring->writable() >= s.ring->capacity() / 2)
        s.wakeDecoder();
    if (s.endOfData.load() && s.ring->readable() < frame && s.cutAt.load() < 0) {
        // The end is the data's end plus a completed drain, never an underrun.
        entry.draining = true;
        entry.drain = pa_stream_drain(entry.pa, &Callbacks::drained, &entry);
        if (!entry.drain) {
            streamFailed(entry, pa_context_errno(context()), true);
            return;
        }
    } else if (wanted >= frame) {
        s.starved.store(true);   // the decoder sends an update once it has more
    }
    publishHeard(entry);
}

void PulseOutput::publishHeard(Entry &entry)
{
    OutputStream &s = *entry.stream;
    if (!entry.pa || entry.heldBehind || !entry.clockKnown)
        return;
    const int64_t frames = int64_t(clockNow(entry) * uint64_t(s.rate) / PA_USEC_PER_SEC);
    // Nothing beyond what was written can have been heard, whatever the clock
    // says before the server's word of an underrun stops it.
    entry.lastHeard = std::max(entry.lastHeard, std::min(frames, entry.written));
    s.heard.store(entry.lastHeard);
    // Between two reports the heard frame goes on with the clock while the
    // server plays.
    const bool runs = entry.clockRuns && entry.lastHeard < entry.written;
    const int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    s.clockOrigin.store(runs ? entry.lastHeard - nowUs * s.rate / 1000000 : OutputStream::kClockStopped);
    if (s.marks.hear(entry.lastHeard) && s.onHeard)
        s.onHeard();
    watchBoundary(entry);
}

void PulseOutput::watchBoundary(Entry &entry)
{
    OutputStream &s = *entry.stream;
    const int64_t boundary = s.marks.nextBoundary();
    if (entry.boundaryTimer || boundary < 0 || boundary > entry.written || !entry.clockRuns)
        return;
    // Due when the server's clock reaches the boundary; a little early or
    // late it finds out again.
    const int64_t framesLeft = std::max<int64_t>(boundary - entry.lastHeard, 0);
    const pa_usec_t wait = std::max<pa_usec_t>(pa_usec_t(framesLeft) * PA_USEC_PER_SEC / pa_usec_t(s.rate), 2000);
    entry.boundaryTimer = pa_context_rttime_new(context(), pa_rtclock_now() + wait, &Callbacks::boundaryDue, &entry);
}

void PulseOutput::ended(Entry &entry)
{
    std::shared_ptr<OutputStream> stream = entry.stream;
    stream->heard.store(entry.written);
    stream->clockOrigin.store(OutputStream::kClockStopped);
    stream->marks.hear(INT64_MAX);   // a last track with no sound at all included
    // The run held behind this one plays from now on: heard before this one
    // counts as ended, so that the player never sees neither.
    for (auto &other : entries_)
        if (other->heldBehind == stream.get()) {
            other->heldBehind = nullptr;
            if (other->pa && pa_stream_get_state(other->pa) == PA_STREAM_READY) {
                OutputStream::State waiting = OutputStream::State::Waiting;
                other->stream->state.compare_exchange_strong(waiting, OutputStream::State::Playing);
                update(*other);
                if (other->stream->marks.hear(0) && other->stream->onHeard)
                    other->stream->onHeard();
            }
        }
    stream->state.store(OutputStream::State::Drained);
    stream->wakeDecoder();   // it may wait for a cut that came too late
    if (stream->onHeard)
        stream->onHeard();
    // Nothing is left to play: let the stream go now, so that no timing
    // updates keep the process awake after the end.
    forget(&entry);
}

void PulseOutput::streamFailed(Entry &entry, int error, bool drain)
{
    auto refusal = std::make_unique<Refusal>();
    refusal->owner = this;
    refusal->stream = entry.stream;
    const std::string name = "\"" + entry.stream->title + "\": " + pa_strerror(error);
    refusal->text = drain ? "The sound server did not finish playing " + name
                          : "The sound server refused to play " + name;
    forget(&entry);
    // Whether any output device is left decides what to tell the user. Until
    // the answer comes the refusal is kept here, so that the stream fails
    // however the question ends: answered, or dropped with the connection.
    refusal->query = context() ? pa_context_get_server_info(context(), &Callbacks::serverInfo, refusal.get()) : nullptr;
    if (refusal->query)
        refusals_.push_back(std::move(refusal));
    else
        refusal->stream->fail(refusal->text);
}

void PulseOutput::settle(Refusal *refusal, const std::string &text)
{
    refusal->stream->fail(text);
    pa_operation_unref(refusal->query);
    refusals_.erase(std::remove_if(refusals_.begin(), refusals_.end(),
                                   [refusal](const std::unique_ptr<Refusal> &r) { return r.get() == refusal; }),
                    refusals_.end());
}

void PulseOutput::settleAll(const std::string &text)
{
    for (auto &refusal : refusals_) {
        pa_operation_cancel(refusal->query);
        pa_operation_unref(refusal->query);
        refusal->stream->fail(text.empty() ? refusal->text : text);
    }
    refusals_.clear();
}

void PulseOutput::release(Entry &entry)
{
    if (entry.boundaryTimer) {
        connection_->api()->time_free(entry.boundaryTimer);
        entry.boundaryTimer = nullptr;
    }
    if (entry.drain) {
        pa_operation_cancel(entry.drain);
        pa_operation_unref(entry.drain);
        entry.drain = nullptr;
    }
    if (!entry.pa)
        return;
    pa_stream_set_write_callback(entry.pa, nullptr, nullptr);
    pa_stream_set_latency_update_callback(entry.pa, nullptr, nullptr);
    pa_stream_set_started_callback(entry.pa, nullptr, nullptr);
    pa_stream_set_underflow_callback(entry.pa, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(entry.pa);
    if (state == PA_STREAM_CREATING) {
        // Our reference goes with the callback.
        pa_stream_set_state_callback(entry.pa, &Callbacks::letGoOnceMade, nullptr);
        entry.pa = nullptr;
        return;
    }
    pa_stream_set_state_callback(entry.pa, nullptr, nullptr);
    if (state == PA_STREAM_READY)
        pa_stream_disconnect(entry.pa);
    pa_stream_unref(entry.pa);
    entry.pa = nullptr;
}

PulseOutput::Entry *PulseOutput::find(const OutputStream *stream)
{
    for (auto &entry : entries_)
        if (entry->stream.get() == stream)
            return entry.get();
    return nullptr;
}

void PulseOutput::forget(Entry *entry)
{
    release(*entry);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [entry](const std::unique_ptr<Entry> &e) { return e.get() == entry; }),
                   entries_.end());
}
