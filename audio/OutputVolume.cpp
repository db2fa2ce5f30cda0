#include "OutputVolume.h"

#include "PulseConnection.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr pa_usec_t kFlushBudget = 200 * PA_USEC_PER_MSEC;

constexpr uint64_t kFullLevel = 0xFFFF;

// libpulse keeps its own side test private, so the sides are listed here.
enum class Side { Left, Right, None };

Side sideOf(pa_channel_position_t position)
{
    switch (position) {
    case PA_CHANNEL_POSITION_FRONT_LEFT:
    case PA_CHANNEL_POSITION_REAR_LEFT:
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
    case PA_CHANNEL_POSITION_SIDE_LEFT:
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
        return Side::Left;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_REAR_RIGHT:
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
        return Side::Right;
    default:
        return Side::None;
    }
}

// Threads that finish the last write of a volume already destroyed. The
// process waits for them when it exits (each is bounded by kFlushBudget).
class Finishers {
public:
    static Finishers &instance()
    {
        static Finishers finishers;
        return finishers;
    }
    void add(std::function<void()> work)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Those already done are joined here, so that they do not pile up.
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([work = std::move(work), done]() mutable {
                                work();
                                // What the work held goes first (it may end a
                                // connection and its thread): a thread marked
                                // done is joined at once.
                                work = nullptr;
                                done->store(true);
                            }),
                            done});
    }
    ~Finishers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry &entry : threads_)
            entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Entry> threads_;
};

} // namespace

pa_volume_t OutputVolume::levelToVolume(uint16_t level)
{
    // Round to nearest. NORM is 65536, one more than the full level, so levels
    // from 32768 up move one step; volumeToLevel rounds them back.
    return static_cast<pa_volume_t>((level * uint64_t{PA_VOLUME_NORM} + kFullLevel / 2) / kFullLevel);
}

uint16_t OutputVolume::volumeToLevel(pa_volume_t volume)
{
    if (volume >= PA_VOLUME_NORM)
        return static_cast<uint16_t>(kFullLevel);
    return static_cast<uint16_t>((volume * kFullLevel + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
}

pa_cvolume OutputVolume::wordToChannels(uint32_t word, const pa_channel_map &map)
{
    const pa_volume_t left = levelToVolume(static_cast<uint16_t>(word & 0xFFFF));
    const pa_volume_t right = levelToVolume(static_cast<uint16_t>(word >> 16));
    pa_cvolume volume;
    pa_cvolume_init(&volume);
    volume.channels = map.channels;
    for (unsigned i = 0; i < map.channels; ++i)
        volume.values[i] = sideOf(map.map[i]) == Side::Right ? right : left;
    return volume;
}

uint32_t OutputVolume::channelsToWord(const pa_cvolume &volume, const pa_channel_map &map)
{
    pa_volume_t loudest = PA_VOLUME_MUTED, left = PA_VOLUME_MUTED, right = PA_VOLUME_MUTED;
    bool anyLeft = false, anyRight = false;
    const unsigned channels = std::min<unsigned>(volume.channels, map.channels);
    for (unsigned i = 0; i < channels; ++i) {
        const pa_volume_t v = volume.values[i];
        loudest = std::max(loudest, v);
        const Side side = sideOf(map.map[i]);
        if (side == Side::Left) {
            left = std::max(left, v);
            anyLeft = true;
        } else if (side == Side::Right) {
            right = std::max(right, v);
            anyRight = true;
        }
    }
    if (!anyLeft)
        left = loudest;
    if (!anyRight)
        right = loudest;
    return uint32_t{volumeToLevel(left)} | uint32_t{volumeToLevel(right)} << 16;
}

// Everything in Impl runs with the mainloop lock held: in a callback on the
// PulseAudio thread, or on the owner's thread after taking the lock. That lock
// is the only one, and the PulseAudio thread drops it while it polls.
struct OutputVolume::Impl final : PulseConnection::Listener {
    std::string sink;
    std::shared_ptr<PulseConnection> connection;
    OutputVolume *owner = nullptr; // null from the owner's destruction on

    // What the sink is as far as we know, kept fresh by subscription so that no
    // call has to ask the server.
    struct Facts {
        bool known = false;
        uint32_t index = PA_INVALID_INDEX;
        pa_channel_map map{};
        uint32_t word = 0; // its level: the server's last report, or our last write since
    };
    Facts facts;
    Facts incoming;          // the description being collected
    bool answered = false;   // the first attempt to connect has ended
    pa_operation *refreshing = nullptr; // a description on its way
    bool refreshAgain = false;
    uint64_t writesAtRequest = 0; // writesSent when that description was asked for

    std::optional<uint32_t> pendingWord; // newest word not yet sent
    pa_operation *writing = nullptr;     // one write on its way
    uint64_t writesSent = 0;

    bool ready() const { return connection->ready(); }
    bool usable() const { return ready() && facts.known; }
    void signal() { pa_threaded_mainloop_signal(connection->loop(), 0); }

    // What the sink holds after `word` is written to it.
    uint32_t asHeld(uint32_t word) const { return channelsToWord(wordToChannels(word, facts.map), facts.map); }

    // One changed() per report that changed something: reports come one at a
    // time (a refresh asked for while one is on its way waits for it), so
    // these stay few.
    void notify()
    {
        if (!owner)
            return;
        OutputVolume *o = owner;
        // Delivered on the owner's thread; dropped if the owner is gone by then
        // (it clears `owner` under the lock before it goes).
        QMetaObject::invokeMethod(o, [o] { emit o->changed(); }, Qt::QueuedConnection);
    }

    // Operations are ours alone on a shared connection: when we go, or the
    // connection does, they are cancelled, so that they never call back.
    static void drop(pa_operation *&op)
    {
        if (!op)
            return;
        pa_operation_cancel(op);
        pa_operation_unref(op);
        op = nullptr;
    }

    // Waits (lock held, never on the PulseAudio thread) until pred() holds or the
    // deadline, on pa_rtclock_now()'s clock, passes. Every callback signals.
    bool waitUntil(const std::function<bool()> &pred, pa_usec_t deadline)
    {
        if (pred())
            return true;
        if (!connection->context() || pa_rtclock_now() >= deadline)
            return false;
        bool expired = false;
        struct Alarm { bool *expired; Impl *impl; } alarm{&expired, this};
        pa_time_event *event = pa_context_rttime_new(
            connection->context(), deadline,
            [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
                auto *a = static_cast<Alarm *>(userdata);
                *a->expired = true;
                a->impl->signal();
            },
            &alarm);
        if (!event)
            return pred();
        while (!pred() && !expired)
            pa_threaded_mainloop_wait(connection->loop());
        connection->api()->time_free(event);
        return pred();
    }

    // --- The connection's life (PulseAudio thread; at the start, the owner's).

    void connectionReady(pa_context *) override
    {
        refresh();
        signal();
    }

    // The connection could not be made or has gone; it tries again by itself.
    void connectionLost(bool, int) override
    {
        facts = {};
        drop(refreshing);
        refreshAgain = false;
        drop(writing);
        pendingWord.reset();
        if (!answered) {
            answered = true;
            notify();
        }
        signal();
    }

    // --- What the sink is (PulseAudio thread).

    // The default sink changes with a server event; sinks come and go with sink
    // events; our sink's change events carry every change of its volume,
    // ours included.
    void serverEvent(pa_subscription_event_type_t type, uint32_t index) override
    {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER
            || (facility == PA_SUBSCRIPTION_EVENT_SINK
                && (kind != PA_SUBSCRIPTION_EVENT_CHANGE || !facts.known || index == facts.index)))
            refresh();
    }

    void refresh()
    {
        if (!ready())
            return;
        if (refreshing) {
            refreshAgain = true;
            return;
        }
        incoming = {};
        refreshing = pa_context_get_sink_info_by_name(connection->context(), sink.c_str(), &Impl::onFacts, this);
        // Null: the connection is failing, and connectionLost follows.
        writesAtRequest = writesSent;
    }

    static void onFacts(pa_context *, const pa_sink_info *info, int eol, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        if (info) {
            self->incoming.known = true;
            self->incoming.index = info->index;
            self->incoming.map = info->channel_map;
            self->incoming.word = channelsToWord(info->volume, info->channel_map);
            return;
        }
        if (eol == 0)
            return;
        // eol > 0: end of the list; eol < 0: no such sink.
        pa_operation_unref(self->refreshing);
        self->refreshing = nullptr;
        self->settle();
        if (self->refreshAgain) {
            self->refreshAgain = false;
            self->refresh();
        }
        self->signal();
    }

    // Takes in the description that has just come.
    void settle()
    {
        bool tell = !answered;
        answered = true;
        if (!incoming.known) {
            facts = {};
            pendingWord.reset();
        } else if (!facts.known || facts.index != incoming.index) {
            // Another sink (or the first): its own level, and nothing meant for
            // the one before goes to it.
            facts = incoming;
            pendingWord.reset();
            tell = true;
        } else {
            // The same sink. A report asked for before our latest write, or with
            // a write still to go, is older than what we wrote: the sink ends at
            // our level, so it is not taken. Otherwise a level other than ours
            // was set by someone else; ours comes back as an echo and is equal.
            const bool older = writesSent != writesAtRequest || pendingWord;
            if (!older && incoming.word != facts.word) {
                facts.word = incoming.word;
                tell = true;
            }
        }
        if (tell)
            notify();
    }

    // --- Writes (either thread).

    void sendPending()
    {
        if (!pendingWord || !usable()) {
            pendingWord.reset();
            return;
        }
        const pa_cvolume volume = wordToChannels(*pendingWord, facts.map);
        pendingWord.reset();
        writing = pa_context_set_sink_volume_by_index(connection->context(), facts.index, &volume,
                                                      &Impl::onWritten, this);
        if (writing)
            ++writesSent;
    }

    static void onWritten(pa_context *, int, void *userdata)
    {
        // A refused write (the sink just went away) is not reported: results of
        // writes are not looked at.
        auto *self = static_cast<Impl *>(userdata);
        pa_operation_unref(self->writing);
        self->writing = nullptr;
        self->sendPending();
        self->signal();
    }

    // --- The end (lock held): afterwards nothing calls back here.
    void close()
    {
        drop(refreshing);
        drop(writing);
        connection->remove(this);
    }
};

OutputVolume::OutputVolume(const std::string &sink, QObject *parent)
    : QObject(parent), d_(std::make_shared<Impl>())
{
    d_->sink = sink;
    d_->owner = this;
    d_->connection = PulseConnection::join();
    PulseConnection &connection = *d_->connection;
    if (!connection.running())
        return;
    connection.lock();
    connection.add(d_.get(), pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER));
    // The connection may be older than this object (the player's output made
    // it). One that failed before is tried again now, so that what this object
    // answers first is the outcome of an attempt of its own time.
    if (connection.ready())
        d_->connectionReady(connection.context());
    else if (connection.betweenAttempts())
        connection.connectSoon();
    connection.unlock();
}

OutputVolume::~OutputVolume()
{
    PulseConnection &connection = *d_->connection;
    connection.leave();
    if (!connection.running())
        return;
    connection.lock();
    d_->owner = nullptr;
    const bool flush = d_->ready() && (d_->writing || d_->pendingWord);
    if (!flush)
        d_->close();
    connection.unlock();
    // The last slider movement before quitting should still reach the sink:
    // that is waited for elsewhere, never here.
    if (flush)
        Finishers::instance().add([d = d_] {
            d->connection->lock();
            d->waitUntil([&d] { return !d->ready() || (!d->writing && !d->pendingWord); },
                         pa_rtclock_now() + kFlushBudget);
            d->close();
            d->connection->unlock();
        });
}

bool OutputVolume::getDevCaps(Caps &caps)
{
    caps = Caps{};
    if (!d_->connection->running())
        return false;
    d_->connection->lock();
    const bool ok = d_->usable();
    d_->connection->unlock();
    caps.volumeControl = ok;
    return ok;
}

bool OutputVolume::getVolume(uint32_t &word)
{
    if (!d_->connection->running())
        return false;
    d_->connection->lock();
    const bool ok = d_->usable();
    if (ok)
        word = d_->facts.word;
    d_->connection->unlock();
    return ok;
}

bool OutputVolume::setVolume(uint32_t word)
{
    if (!d_->connection->running())
        return false;
    d_->connection->lock();
    const bool ok = d_->usable();
    if (ok) {
        d_->facts.word = d_->asHeld(word);
        d_->pendingWord = word;
        if (!d_->writing)
            d_->sendPending();
    }
    d_->connection->unlock();
    return ok;
}

bool OutputVolume::answered()
{
    if (!d_->connection->running())
        return true;
    d_->connection->lock();
    const bool done = d_->answered;
    d_->connection->unlock();
    return done;
}
