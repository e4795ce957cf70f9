// Positions in the DHT's key space: the SHA-256 digest of a key's bytes (a
// peer's position is that of its peer ID bytes), compared by XOR distance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

#include "p2p/common/bytes.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace p2p::kad {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kKeyBits = kKeyBytes * 8;

// A position, or a distance between two (both are 256-bit strings); compared
// as big-endian numbers.
using Key = std::array<std::uint8_t, kKeyBytes>;

Key keyOf(ByteView bytes);
inline Key keyOf(const PeerId& peer) {
  return keyOf(ByteView(peer.bytes()));
}

Key distance(const Key& a, const Key& b);
// Leading bits that a and b share (kKeyBits when equal).
std::size_t commonPrefixLength(const Key& a, const Key& b);
// True when a lies strictly closer to target than b.
bool closer(const Key& a, const Key& b, const Key& target);

// Key bytes (shaped like a peer ID) whose position shares exactly `shared`
// leading bits with `local`: a target inside one bucket of ours. Drawn by
// trial, so each bucket deeper takes twice the draws.
Bytes randomKeyInBucket(const Key& local, std::size_t shared, std::mt19937_64& random);

}  // namespace p2p::kad
