// What the host tells its subscribers (the pubsub router, the application)
// about other peers. Delivered on the I/O thread, in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "p2p/crypto/peer_id.hpp"

namespace p2p {

enum class HostEventKind {
  kPeerConnected,         // first connection to the peer
  kPeerDisconnected,      // its last connection closed
  kPeerIdentified,        // an identify exchange with it succeeded; protocols set
  kPeerProtocolsChanged,  // a push or delta changed its protocols; protocols set
};

struct HostEvent {
  HostEventKind kind;
  PeerId peer;
  std::vector<std::string> protocols;  // the peer's whole protocol list now
};

// Must not block; may call back into the host.
using HostEventHandler = std::function<void(const HostEvent&)>;

}  // namespace p2p
