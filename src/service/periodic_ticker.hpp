// A fixed-schedule ticker for the hourly loops: ticks at start + k * period.
// At most one missed tick waits to be taken; the others are not made up.
#pragma once

#include <chrono>
#include <stop_token>

namespace mirl {

// Where the ticker reads the time and waits; tests give one they move by hand.
class TickerClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TickerClock() = default;
  virtual Clock::time_point now() const = 0;
  // Waits until `when`; false when `ctx` is cancelled first.
  virtual bool waitUntil(Clock::time_point when, std::stop_token ctx) = 0;
};

// The steady clock, waiting for real.
TickerClock& steadyTickerClock();

class PeriodicTicker {
 public:
  using Clock = TickerClock::Clock;

  // The schedule starts now.
  explicit PeriodicTicker(Clock::duration period, TickerClock& clock = steadyTickerClock());

  // Waits for the next tick; true on a tick, false once `ctx` is cancelled
  // (either may be returned when both are ready).
  bool waitTick(std::stop_token ctx);

 private:
  TickerClock& clock_;
  const Clock::time_point start_;
  const Clock::duration period_;
  Clock::time_point next_;  // the next tick not yet taken
};

}  // namespace mirl
