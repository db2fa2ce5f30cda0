#include "OutputVolume.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

constexpr pa_usec_t kConnectBudget = 300 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kReadBudget = 500 * PA_USEC_PER_MSEC;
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

// Everything below the public calls runs with the mainloop lock held, either on
// the caller's thread (after pa_threaded_mainloop_lock) or in a callback on the
// PulseAudio thread; that lock is the only one.
struct OutputVolume::Impl {
    std::string sink;
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;

    // What a write needs of the sink, kept fresh by subscription so that
    // getDevCaps and setVolume never wait for the server.
    struct Facts {
        bool known = false;
        uint32_t index = PA_INVALID_INDEX;
        pa_channel_map map{};
    };
    Facts facts;
    Facts incoming;             // the answer being collected
    bool factsAnswered = false; // the first answer (or a failure) has come
    bool refreshing = false;
    bool refreshAgain = false;

    std::optional<uint32_t> pendingWord; // newest word not yet sent
    bool writing = false;                // one write on its way

    bool ready() const { return context && pa_context_get_state(context) == PA_CONTEXT_READY; }
    bool usable() const { return ready() && facts.known; }
    void signal() { pa_threaded_mainloop_signal(loop, 0); }

    // Waits (lock held) until pred() holds or the deadline, on pa_rtclock_now()'s
    // clock, passes. Every callback signals, so pred() is looked at after each.
    bool waitUntil(const std::function<bool()> &pred, pa_usec_t deadline)
    {
        if (pred())
            return true;
        if (!context || pa_rtclock_now() >= deadline)
            return false;
        bool expired = false;
        struct Alarm { bool *expired; Impl *impl; } alarm{&expired, this};
        pa_time_event *event = pa_context_rttime_new(
            context, deadline,
            [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
                auto *a = static_cast<Alarm *>(userdata);
                *a->expired = true;
                a->impl->signal();
            },
            &alarm);
        if (!event)
            return pred();
        while (!pred() && !expired)
            pa_threaded_mainloop_wait(loop);
        pa_threaded_mainloop_get_api(loop)->time_free(event);
        return pred();
    }

    static void onState(pa_context *c, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            pa_context_set_subscribe_callback(c, &Impl::onEvent, self);
            if (pa_operation *op = pa_context_subscribe(
                    c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr))
                pa_operation_unref(op);
            self->refresh();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Operations die with the connection without calling back.
            self->facts = {};
            self->factsAnswered = true;
            self->refreshing = self->refreshAgain = false;
            self->writing = false;
            self->pendingWord.reset();
            break;
        default:
            break;
        }
        self->signal();
    }

    // The default sink changes with a server event; sinks come and go with sink
    // events. A sink's channel map never changes, so its change events (every
    // volume change, ours included) need no refresh.
    static void onEvent(pa_context *, pa_subscription_event_type_t type, uint32_t, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER
            || (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE))
            self->refresh();
    }

    void refresh()
    {
        if (refreshing) {
            refreshAgain = true;
            return;
        }
        incoming = {};
        pa_operation *op = pa_context_get_sink_info_by_name(context, sink.c_str(), &Impl::onFacts, this);
        if (!op) {
            facts = {};
            factsAnswered = true;
            return;
        }
        refreshing = true;
        pa_operation_unref(op);
    }

    static void onFacts(pa_context *, const pa_sink_info *info, int eol, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        if (info) {
            self->incoming.known = true;
            self->incoming.index = info->index;
            self->incoming.map = info->channel_map;
            return;
        }
        if (eol == 0)
            return;
        // eol > 0: end of the list; eol < 0: no such sink.
        self->facts = self->incoming;
        self->factsAnswered = true;
        self->refreshing = false;
        if (self->refreshAgain) {
            self->refreshAgain = false;
            self->refresh();
        }
        self->signal();
    }

    void sendPending()
    {
        if (!pendingWord || !usable()) {
            pendingWord.reset();
            return;
        }
        const pa_cvolume volume = wordToChannels(*pendingWord, facts.map);
        pendingWord.reset();
        pa_operation *op = pa_context_set_sink_volume_by_index(context, facts.index, &volume,
                                                               &Impl::onWritten, this);
        if (!op)
            return;
        writing = true;
        pa_operation_unref(op);
    }

    static void onWritten(pa_context *, int, void *userdata)
    {
        // A refused write (the sink just went away) is not reported: results of
        // writes are not looked at.
        auto *self = static_cast<Impl *>(userdata);
        self->writing = false;
        self->sendPending();
        self->signal();
    }

    struct Read {
        Impl *impl;
        bool got = false;
        uint32_t word = 0;
    };

    static void onRead(pa_context *, const pa_sink_info *info, int, void *userdata)
    {
        auto *read = static_cast<Read *>(userdata);
        if (info) {
            read->word = channelsToWord(info->volume, info->channel_map);
            read->got = true;
        }
        read->impl->signal();
    }

    static void onOperationState(pa_operation *, void *userdata)
    {
        static_cast<Impl *>(userdata)->signal();
    }
};

OutputVolume::OutputVolume(const std::string &sink)
    : d_(std::make_unique<Impl>())
{
    d_->sink = sink;
    d_->loop = pa_threaded_mainloop_new();
    if (!d_->loop)
        return;
    d_->context = pa_context_new(pa_threaded_mainloop_get_api(d_->loop), "Corvanta");
    if (!d_->context)
        return;
    pa_context_set_state_callback(d_->context, &Impl::onState, d_.get());
    // Without a server the connect fails here or on the first turn of the loop;
    // either way the context ends up FAILED and every call answers false.
    pa_context_connect(d_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    if (pa_threaded_mainloop_start(d_->loop) < 0) {
        pa_context_unref(d_->context);
        d_->context = nullptr;
        return;
    }
    pa_threaded_mainloop_lock(d_->loop);
    const pa_usec_t deadline = pa_rtclock_now() + kConnectBudget;
    d_->waitUntil([this] {
        const pa_context_state_t state = pa_context_get_state(d_->context);
        return !PA_CONTEXT_IS_GOOD(state) || (state == PA_CONTEXT_READY && d_->factsAnswered);
    }, deadline);
    pa_threaded_mainloop_unlock(d_->loop);
}

OutputVolume::~OutputVolume()
{
    if (!d_->loop)
        return;
    if (d_->context) {
        pa_threaded_mainloop_lock(d_->loop);
        // The last slider movement before quitting should still reach the sink.
        d_->waitUntil([this] { return !d_->ready() || (!d_->writing && !d_->pendingWord); },
                      pa_rtclock_now() + kFlushBudget);
        pa_context_set_state_callback(d_->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(d_->context, nullptr, nullptr);
        pa_context_disconnect(d_->context);
        pa_threaded_mainloop_unlock(d_->loop);
        pa_threaded_mainloop_stop(d_->loop);
        pa_context_unref(d_->context);
    }
    pa_threaded_mainloop_free(d_->loop);
}

bool OutputVolume::getDevCaps(Caps &caps)
{
    caps = Caps{};
    if (!d_->context)
        return false;
    pa_threaded_mainloop_lock(d_->loop);
    const bool ok = d_->usable();
    pa_threaded_mainloop_unlock(d_->loop);
    caps.volumeControl = ok;
    return ok;
}

bool OutputVolume::getVolume(uint32_t &word)
{
    if (!d_->context)
        return false;
    pa_threaded_mainloop_lock(d_->loop);
    const pa_usec_t deadline = pa_rtclock_now() + kReadBudget;
    bool ok = false;
    if (d_->ready()
        && d_->waitUntil([this] { return !d_->ready() || (!d_->writing && !d_->pendingWord); }, deadline)
        && d_->ready()) {
        Impl::Read read{d_.get()};
        if (pa_operation *op = pa_context_get_sink_info_by_name(d_->context, d_->sink.c_str(),
                                                                &Impl::onRead, &read)) {
            pa_operation_set_state_callback(op, &Impl::onOperationState, d_.get());
            const bool done = d_->waitUntil([&] {
                return !d_->ready() || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            }, deadline);
            // Cancelling drops the callback, so `read` may go out of scope.
            if (!done || pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_operation_cancel(op);
            pa_operation_set_state_callback(op, nullptr, nullptr);
            pa_operation_unref(op);
            if (read.got) {
                word = read.word;
                ok = true;
            }
        }
    }
    pa_threaded_mainloop_unlock(d_->loop);
    return ok;
}

bool OutputVolume::setVolume(uint32_t word)
{
    if (!d_->context)
        return false;
    pa_threaded_mainloop_lock(d_->loop);
    const bool ok = d_->usable();
    if (ok) {
        d_->pendingWord = word;
        if (!d_->writing)
            d_->sendPending();
    }
    pa_threaded_mainloop_unlock(d_->loop);
    return ok;
}
