// Links between simulated nodes. Each pair of nodes has a round-trip time
// drawn once from a uniform spread (10 to 300 ms by default, the spread of
// a public network's paths), fixed by the seed and the pair. A link behaves
// as a TCP connection: what is sent arrives in order; with a bandwidth, an
// RPC waits behind the bytes sent before it on the same link; a lost
// segment does not lose the RPC but delays it (and so everything behind it)
// by a retransmission timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>

#include "sim/event_queue.hpp"

namespace mirl::sim {

using NodeIndex = std::uint32_t;

struct LinkModel {
  Duration rttMin = std::chrono::milliseconds(10);
  Duration rttMax = std::chrono::milliseconds(300);
  // Chance that an RPC meets a lost segment.
  double loss = 0;
  // TCP's minimum retransmission timeout (Linux: 200 ms); a loss costs at
  // least this, or one round trip when that is longer.
  Duration retransmitTimeout = std::chrono::milliseconds(200);
  // Bytes per second of each direction of a link; 0 is unlimited.
  double bytesPerSecond = 0;
};

class Links {
 public:
  Links(LinkModel model, std::uint64_t seed);

  Duration rtt(NodeIndex a, NodeIndex b) const;
  Duration oneWay(NodeIndex a, NodeIndex b) const { return rtt(a, b) / 2; }
  // When `bytes` handed to the link from -> to at `now` arrive. `now` never
  // goes back from one call to the next on the same link.
  Time arrival(NodeIndex from, NodeIndex to, std::size_t bytes, Time now);
  // The connection closed: what was queued on it is the caller's to drop.
  void forget(NodeIndex a, NodeIndex b);
  const LinkModel& model() const { return model_; }

 private:
  struct Direction {
    Time busyUntil{};    // the last byte queued leaves the sender
    Time lastArrival{};  // TCP keeps order
  };
  static std::uint64_t key(NodeIndex from, NodeIndex to) {
    return static_cast<std::uint64_t>(from) << 32 | to;
  }

  LinkModel model_;
  std::uint64_t seed_;
  std::mt19937_64 random_;
  std::unordered_map<std::uint64_t, Direction> directions_;
};

// A well-mixed 64-bit hash (splitmix64's finaliser), for per-pair draws.
std::uint64_t mix(std::uint64_t x);

}  // namespace mirl::sim
