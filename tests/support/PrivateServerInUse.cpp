/*
 * Points the process at the server only once that has started; a failure leaves its message.
 */
#include "PrivateServerInUse.h"

#include <exception>

PrivateServerInUse::PrivateServerInUse()
{
    try {
        server_.emplace(dir_.path());
    } catch (const std::exception &e) {
        whyNot_ = e.what();
        return;
    }
    inUse_.emplace(server_->address());
}
