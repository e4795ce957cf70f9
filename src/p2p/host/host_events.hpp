// What the host tells its subscribers (the pubsub router, identify, the
// application): other peers coming and going and what they speak, and
// changes of our own side. Delivered on the I/O thread, in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "p2p/crypto/peer_id.hpp"

namespace p2p {

// Whether peers can reach us from outside, as AutoNAT finds out.
enum class Reachability { kUnknown, kPublic, kPrivate };

enum class HostEventKind {
  kPeerConnected,          // first connection to the peer
  kPeerDisconnected,       // its last connection closed
  kPeerIdentified,         // an identify exchange with it succeeded; protocols set
  kPeerProtocolsChanged,   // a push or delta changed its protocols; protocols set
  kLocalProtocolsChanged,  // our handlers changed; protocols holds ours
  kLocalAddressesChanged,  // our observed addresses changed
  kReachabilityChanged,    // our reachability changed; reachability set
  kHostClosing,            // the host is closing: services on it stop their timers now
};

struct HostEvent {
  HostEventKind kind;
  PeerId peer;                         // empty for events about ourselves
  std::vector<std::string> protocols;  // the peer's (or our) whole protocol list now
  Reachability reachability = Reachability::kUnknown;
};

// Must not block; may call back into the host.
using HostEventHandler = std::function<void(const HostEvent&)>;

}  // namespace p2p
