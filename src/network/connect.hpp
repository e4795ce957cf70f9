// Connecting the host to a node address given as text.
#pragma once

#include <stop_token>
#include <string>

#include "p2p/host/host_facade.hpp"

namespace mirl {

// Connects `host` to the peer named by `dest` ("/ip4/../tcp/../p2p/<id>", or
// only "/p2p/<id>"). Returns when the attempt has ended; a failure is one
// Error line in the main log. Cancelling `ctx` cuts the attempt short.
void connectToTarget(std::stop_token ctx, p2p::HostFacade& host, const std::string& dest);

// Whether `dest` is a valid node address whose peer `host` is connected to
// now: connecting to it would end at once, with nothing logged.
bool isConnectedTarget(const p2p::HostFacade& host, const std::string& dest);

}  // namespace mirl
