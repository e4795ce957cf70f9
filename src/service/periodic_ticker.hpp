// A fixed-schedule ticker for the hourly loops: ticks at start + k * period.
// At most one missed tick waits to be taken; the others are not made up.
#pragma once

#include <chrono>
#include <stop_token>

namespace mirl {

class PeriodicTicker {
 public:
  using Clock = std::chrono::steady_clock;

  // The schedule starts now.
  explicit PeriodicTicker(Clock::duration period);

  // Waits for the next tick; true on a tick, false once `ctx` is cancelled
  // (either may be returned when both are ready).
  bool waitTick(std::stop_token ctx);

 private:
  const Clock::time_point start_;
  const Clock::duration period_;
  Clock::time_point next_;  // the next tick not yet taken
};

}  // namespace mirl
