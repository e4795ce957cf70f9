// Peers as DHT messages name them: the addresses a peer sent, checked before
// we keep any, and the entry we send for a peer we know.
#pragma once

#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::kad {

// The parseable, non-empty addresses of `addrs`, without repeats, at most
// kMaxAddressesKept of them; the rest is dropped silently.
std::vector<Multiaddr> checkedAddresses(const std::vector<Bytes>& addrs);

// `peer` with at most kMaxAddressesKept of `addresses`.
PeerInfo describePeer(const PeerId& peer, const std::vector<Multiaddr>& addresses, bool connected);

}  // namespace p2p::kad
