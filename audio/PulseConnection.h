#pragma once
// The process's connection to the PulseAudio server, shared by the player's
// output and the volume: one pa_threaded_mainloop thread and one context
// (application name "Corvanta") however many users there are.
//
// It connects in the background as soon as it is made, never autospawns a
// server (an autospawn waits for the new server on the loop's thread, with the
// lock held), and when the connection cannot be made or is lost it tries again
// on its own thread: 0.2 s later at first, at most every 2 s (connectNow() and
// connectSoon() cut a wait short). A server that accepts the socket but never
// answers keeps it connecting; users that cannot wait set their own limit.
//
// Threads: join() and leave() from any thread but the loop's. Everything else,
// and every Listener call, runs with the loop's lock held: on the loop's thread
// (a libpulse callback, where the lock is already held) or on another thread
// after lock(). The loop's thread holds the lock only while it handles
// something, never while it waits for the server, so lock() never waits for
// the server either.
#include <pulse/def.h>

#include <functional>
#include <memory>
#include <vector>

struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_time_event;

class PulseConnection {
public:
    class Listener {
    public:
        // The context is ready to use.
        virtual void connectionReady(pa_context *context) = 0;
        // The context is going: streams and operations made on it go with it
        // (operations without calling back). wasReady: it had been ready, else
        // this attempt to connect failed; error: a PA_ERR_ code. A new attempt
        // follows by itself.
        virtual void connectionLost(bool wasReady, int error) = 0;
        // An event of a facility some listener subscribed to (see add()).
        virtual void serverEvent(pa_subscription_event_type_t, uint32_t /*index*/) {}

    protected:
        ~Listener() = default;
    };

    // The connection in use, if another user still uses it; else a new one.
    // Returns at once. Every join is matched by one leave().
    static std::shared_ptr<PulseConnection> join();
    // The caller no longer counts as a user: once no one does, the next join()
    // makes a new connection (it reads the server's address afresh). A caller
    // that still holds its pointer may go on using this one, to finish a write.
    void leave();

    PulseConnection();
    // Ends the thread; never waits for the server. Not on the loop's thread.
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    // False when the thread could not be started: nothing will ever connect,
    // and no other member but these may be called.
    bool running() const { return loop_ != nullptr; }
    void lock();
    void unlock();
    pa_threaded_mainloop *loop() const { return loop_; }
    pa_mainloop_api *api() const { return api_; }

    // --- Lock held.

    // Listeners are told in the order they were added. `events`: the
    // facilities whose events it wants (subscribed for all listeners at once).
    void add(Listener *listener, pa_subscription_mask_t events = PA_SUBSCRIPTION_MASK_NULL);
    void remove(Listener *listener);
    // Ready or connecting; null while waiting to try again, and before the
    // first attempt has begun.
    pa_context *context() const { return context_; }
    bool ready() const;
    // The last attempt failed (or the connection was lost); the next one waits.
    bool betweenAttempts() const { return retry_ != nullptr; }
    // Waiting to try again: try now. On the loop's thread only (the attempt
    // reads the client configuration).
    void connectNow();
    // The same from any other thread: the attempt is made on the loop's thread.
    void connectSoon();

private:
    struct Callbacks;
    friend struct Callbacks;
    void connect();
    void failed(int error);
    void dropContext();
    void subscribe();
    void tell(const std::function<void(Listener *)> &call);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_mainloop_api *api_ = nullptr;
    pa_context *context_ = nullptr;
    bool wasReady_ = false;   // the current context got as far as ready
    pa_time_event *retry_ = nullptr;
    pa_usec_t retryDelay_;
    pa_subscription_mask_t events_ = PA_SUBSCRIPTION_MASK_NULL;
    std::vector<Listener *> listeners_;
    int users_ = 0;           // guarded by join's lock
};
