// The parts a host is usually built from. HostConfig itself names no
// concrete transport, security protocol or muxer; this is where they meet.
#pragma once

#include "p2p/host/host_config.hpp"

namespace p2p {

// A HostConfig with TCP and WebSocket transports, secio, and yamux then mplex
// (each muxer with its default settings); the rest as HostConfig leaves it.
HostConfig defaultHostConfig();

}  // namespace p2p
