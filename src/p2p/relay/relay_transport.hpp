// Circuit relay v1 as a transport. Dialling "<relay>/p2p/<R>/p2p-circuit/p2p/<T>"
// connects to relay R, asks it to HOP to T, and hands the relayed stream to the
// host, which secures and multiplexes it exactly as a TCP connection. As the
// end of a circuit, the STOP handler accepts relayed connections when the
// host listens on "/p2p-circuit" and the host upgrades them as inbound. We
// never relay for others: HOP requests are answered HOP_CANT_SPEAK_RELAY. A
// relayed connection lives as long as the relay's stream under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "p2p/transport/transport.hpp"

namespace p2p::relay {

struct TransportConfig {
  // Reading the one HOP/STOP/STATUS message of a circuit's set-up; the relay
  // answers a HOP only after it reached the target, so this is generous.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
  // Relayed connections the STOP handler accepted and the host has not yet
  // taken; more are refused with STOP_RELAY_REFUSED.
  std::size_t maxQueuedInbound = 16;
  // Our addresses named in a HOP request (informative for the relay).
  std::size_t maxSourceAddrs = 8;
};

// Registers the transport and, on the host it is built for, the handler of
// "/libp2p/circuit/relay/0.1.0". Append it after the direct transports.
TransportFactory relayTransport(TransportConfig config = {});

// The listen address that accepts relayed connections.
Multiaddr circuitListenAddress();

}  // namespace p2p::relay
