// Pinging a connected peer through the host.
#pragma once

#include <chrono>

#include "p2p/host/host.hpp"
#include "p2p/ping/ping.hpp"

namespace p2p {

// Opens a ping stream to `peer`, does one round and ends the stream. Fails
// when not connected, when the peer does not answer ping, or after `limit`.
Task<Result<ping::Rtt>> pingPeer(std::shared_ptr<Host> host, PeerId peer,
                                 std::chrono::milliseconds limit);

}  // namespace p2p
