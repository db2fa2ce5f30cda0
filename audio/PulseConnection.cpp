#include "PulseConnection.h"

#include "ThreadStack.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr pa_usec_t kFirstRetry = 200 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLongestRetry = 2000 * PA_USEC_PER_MSEC;

// Never destroyed: a user may leave while the process's statics are being
// destroyed (a player's threads can outlive main).
std::mutex &sharingMutex = *new std::mutex;
std::weak_ptr<PulseConnection> &current = *new std::weak_ptr<PulseConnection>;   // guarded by sharingMutex

} // namespace

struct PulseConnection::Callbacks {
    static void connect(pa_mainloop_api *, void *userdata) { static_cast<PulseConnection *>(userdata)->connect(); }
    static void connectNow(pa_mainloop_api *, void *userdata) { static_cast<PulseConnection *>(userdata)->connectNow(); }

    static void retry(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *userdata)
    {
        auto *self = static_cast<PulseConnection *>(userdata);
        api->time_free(event);
        self->retry_ = nullptr;
        self->connect();
    }

    static void state(pa_context *c, void *userdata)
    {
        auto *self = static_cast<PulseConnection *>(userdata);
        if (c != self->context_)
            return;
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) {
            self->wasReady_ = true;
            self->retryDelay_ = kFirstRetry;
            self->subscribe();
            self->tell([c](Listener *listener) { listener->connectionReady(c); });
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->failed(pa_context_errno(c));
        }
    }

    static void event(pa_context *, pa_subscription_event_type_t type, uint32_t index, void *userdata)
    {
        static_cast<PulseConnection *>(userdata)->tell(
            [type, index](Listener *listener) { listener->serverEvent(type, index); });
    }
};

std::shared_ptr<PulseConnection> PulseConnection::join()
{
    std::lock_guard<std::mutex> lock(sharingMutex);
    std::shared_ptr<PulseConnection> connection = current.lock();
    if (!connection || connection->users_ == 0) {
        connection = std::make_shared<PulseConnection>();
        current = connection;
    }
    ++connection->users_;
    return connection;
}

void PulseConnection::leave()
{
    std::lock_guard<std::mutex> lock(sharingMutex);
    --users_;
}

PulseConnection::PulseConnection() : retryDelay_(kFirstRetry)
{
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return;
    api_ = pa_threaded_mainloop_get_api(loop_);
    // Made on the loop's thread, so that nothing of it (reading the client
    // configuration, the socket) happens on the caller's. Queued before the
    // thread starts, so no lock is taken here: callers may hold other locks
    // (the one that shares connections) while they make one.
    pa_mainloop_api_once(api_, &Callbacks::connect, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        api_ = nullptr;
    }
}

PulseConnection::~PulseConnection()
{
    if (!loop_)
        return;
    // The loop's thread never waits for the server, so this returns promptly.
    pa_threaded_mainloop_stop(loop_);
    // With the thread gone no callback can run any more: no lock is needed.
    if (retry_)
        api_->time_free(retry_);
    dropContext();
    pa_threaded_mainloop_free(loop_);
}

void PulseConnection::lock() { pa_threaded_mainloop_lock(loop_); }
void PulseConnection::unlock() { pa_threaded_mainloop_unlock(loop_); }

void PulseConnection::add(Listener *listener, pa_subscription_mask_t events)
{
    listeners_.push_back(listener);
    const auto wanted = pa_subscription_mask_t(events_ | events);
    if (wanted != events_) {
        events_ = wanted;
        if (ready())
            subscribe();
    }
}

void PulseConnection::remove(Listener *listener)
{
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void PulseConnection::tell(const std::function<void(Listener *)> &call)
{
    // A listener may remove itself (or another) while it is told.
    const std::vector<Listener *> listeners = listeners_;
    for (Listener *listener : listeners)
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
            call(listener);
}

bool PulseConnection::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

void PulseConnection::connectNow()
{
    if (context_ || !retry_)
        return;
    api_->time_free(retry_);
    retry_ = nullptr;
    connect();
}

void PulseConnection::connectSoon()
{
    if (!context_ && retry_)
        pa_mainloop_api_once(api_, &Callbacks::connectNow, this);
}

void PulseConnection::connect()
{
    dropContext();
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvanta");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "io.github.corvanta.corvanta"); // the application id
    context_ = pa_context_new_with_proplist(api_, "Corvanta", props);
    pa_proplist_free(props);
    ThreadStack::releaseUnused();   // reading the client configuration ran deep
    wasReady_ = false;
    if (!context_) {
        failed(PA_ERR_INTERNAL);
        return;
    }
    pa_context_set_state_callback(context_, &Callbacks::state, this);
    // Without a server this fails here or on a later turn of the loop; either
    // way failed() runs once and a new attempt is scheduled. (A failure here
    // may have been told through the state callback already.)
    pa_context *attempt = context_;
    if (pa_context_connect(attempt, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_ == attempt)
        failed(pa_context_errno(attempt));
}

void PulseConnection::failed(int error)
{
    const bool wasReady = wasReady_;
    wasReady_ = false;
    tell([wasReady, error](Listener *listener) { listener->connectionLost(wasReady, error); });
    dropContext();
    if (retry_)
        return;
    timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, retryDelay_);
    retry_ = api_->time_new(api_, &when, &Callbacks::retry, this);
    retryDelay_ = std::min(retryDelay_ * 2, kLongestRetry);
}

void PulseConnection::dropContext()
{
    if (!context_)
        return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::subscribe()
{
    if (events_ == PA_SUBSCRIPTION_MASK_NULL)
        return;
    pa_context_set_subscribe_callback(context_, &Callbacks::event, this);
    if (pa_operation *op = pa_context_subscribe(context_, events_, nullptr, nullptr))
        pa_operation_unref(op);
}
