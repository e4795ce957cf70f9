// The simulator's clock and agenda: actions run in order of their virtual
// time, ties in the order they were scheduled, so a run depends on nothing
// but its inputs and seed. Time stands still while an action runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace mirl::sim {

// Virtual time on the clock type the router and the routing table take;
// the run starts at Time{}.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class EventQueue {
 public:
  using Action = std::function<void()>;

  Time now() const { return now_; }
  // `when` before now() runs at now().
  void at(Time when, Action action);
  void after(Duration delay, Action action) { at(now_ + delay, std::move(action)); }

  // Runs every action due at or before `end`, then leaves the clock at `end`.
  void runUntil(Time end);
  void runFor(Duration span) { runUntil(now_ + span); }
  // Runs actions while `keepGoing` holds and some are left (for a test that
  // waits for a condition), stopping at `limit` at the latest.
  void runWhile(const std::function<bool()>& keepGoing, Time limit);

  std::uint64_t processed() const { return processed_; }
  std::size_t pending() const { return heap_.size(); }

 private:
  struct Entry {
    Time when;
    std::uint64_t order;
    Action action;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.when != b.when ? a.when > b.when : a.order > b.order;
    }
  };
  void runOne();

  std::vector<Entry> heap_;
  Time now_{};
  std::uint64_t nextOrder_ = 0;
  std::uint64_t processed_ = 0;
};

inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace mirl::sim
