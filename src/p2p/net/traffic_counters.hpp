// Bytes this process carried on its peers' sockets (TCP, and WebSocket
// payload), for the operator's view. Process-wide and lock-free: one relaxed
// add per read or write, readable from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace p2p {

struct TrafficCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

inline TrafficCounters& trafficCounters() {
  static TrafficCounters counters;
  return counters;
}

inline void countReceived(std::size_t bytes) {
  trafficCounters().received.fetch_add(bytes, std::memory_order_relaxed);
}

inline void countSent(std::size_t bytes) {
  trafficCounters().sent.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace p2p
