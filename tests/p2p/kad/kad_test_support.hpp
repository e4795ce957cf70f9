// Peer IDs for the DHT's pure-logic tests: cheap (a SHA-256 multihash of a
// counter, no key generation) and deterministic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p::kad::testing {

inline PeerId peerNumber(std::uint64_t n) {
  auto peer = PeerId::fromBytes(multihashSha256(toBytes("peer " + std::to_string(n))));
  return *peer;
}

inline std::vector<PeerId> peerRange(std::uint64_t first, std::size_t count) {
  std::vector<PeerId> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(peerNumber(first + i));
  return out;
}

}  // namespace p2p::kad::testing
