#pragma once
// A PulseAudio server of the test's own, in a scratch folder of its own, that
// the process's players and volumes connect to while it lives: for tests that
// take the server away without touching the one the other suites share.
#include "AudioFixtures.h"
#include "TestSupport.h"

#include <optional>
#include <string>

class PrivateServerInUse {
public:
    // Starts it and points the process at it; when it cannot be started, the
    // process is left as it was and started() says so.
    PrivateServerInUse();
    PrivateServerInUse(const PrivateServerInUse &) = delete;
    PrivateServerInUse &operator=(const PrivateServerInUse &) = delete;

    bool started() const { return server_.has_value(); }
    const std::string &whyNot() const { return whyNot_; }   // empty once started

    // As PrivatePulseServer's, once started.
    std::string address() const { return server_->address(); }
    void start() { server_->start(); }
    void kill() { server_->kill(); }

private:
    // In this order, so that the process leaves the server before it ends.
    ScratchDir dir_;
    std::optional<PrivatePulseServer> server_;
    std::optional<ServerAddress> inUse_;
    std::string whyNot_;
};
