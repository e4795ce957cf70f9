// What the service tasks did, for the metrics endpoint: relaxed atomic
// counters, bumped where the work happens (any thread) and read by the
// endpoint's thread. Only totals; no ordering with anything else is needed.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirl {

struct ServiceCounters {
  std::atomic<std::uint64_t> announcementsSent{0};
  std::atomic<std::uint64_t> answersSent{0};
  std::atomic<std::uint64_t> announcementsReceived{0};
  std::atomic<std::uint64_t> answersReceived{0};
  std::atomic<std::uint64_t> discoveryConnects{0};  // connects tried for either
  std::atomic<std::uint64_t> serverRuns{0};
  std::atomic<std::uint64_t> serverFailures{0};
  std::atomic<std::uint64_t> serverMicroseconds{0};
  std::atomic<std::uint64_t> explorerReportsSent{0};
  std::atomic<std::uint64_t> explorerReportsFailed{0};
};

inline ServiceCounters& serviceCounters() {
  static ServiceCounters counters;
  return counters;
}

inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace mirl
