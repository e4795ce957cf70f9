// Message IDs a peer has shown it holds (it announced them to us in IHAVE)
// or that we told it of, kept for a few heartbeats: telling a peer of a
// message it has told us of, or again of one it could already ask for, only
// makes it look the ID up. In a network where every node is connected to
// every other, nearly every ID we would gossip is one the peer already
// announced, and gossip grows with the square of the network.
//
// IDs are kept as 64-bit hashes, one window per heartbeat; the current
// window takes additions, the older ones are sorted for look-ups. A hash
// that collides only leaves one ID out of one peer's gossip for a few
// heartbeats, which the other peers' gossip covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace p2p::pubsub {

// Hashes are bytesHash() of the IDs.
class HeldIds {
 public:
  // At most `perWindow` IDs a window: what a peer's announcements can make
  // us keep, whatever it repeats.
  void add(std::uint64_t hash, std::size_t perWindow);
  // For hashes in ascending order: sets held[i] for each sorted[i] found, in
  // one walk of each window. Looks at the finished windows only: IDs added
  // since the last shift are not yet found.
  void markHeld(std::span<const std::uint64_t> sorted, std::vector<bool>& held) const;
  // Finishes the current window and keeps the newest `windows` finished ones.
  void shift(std::size_t windows);

 private:
  std::vector<std::uint64_t> current_;
  std::deque<std::vector<std::uint64_t>> finished_;  // sorted, newest first
};

}  // namespace p2p::pubsub
