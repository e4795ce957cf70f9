/*
 * Ticks on a schedule fixed by the constructor's clock reading, so work done between waits does
 * not shift later ticks. waitTick takes an overdue tick at once or waits through the TickerClock
 * until next_.
 */
#include "service/periodic_ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace mirl {

namespace {

class SteadyTickerClock final : public TickerClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool waitUntil(Clock::time_point when, std::stop_token ctx) override {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wakeup waits on; only the deadline or a stop
    // request ends it.
    never.wait_until(lock, ctx, when, [] { return false; });
    return !ctx.stop_requested();
  }
};

}  // namespace

TickerClock& steadyTickerClock() {
  static SteadyTickerClock clock;
  return clock;
}

// A zero or negative period becomes one clock unit, which keeps the division in waitTick defined.
PeriodicTicker::PeriodicTicker(Clock::duration period, TickerClock& clock)
    : clock_(clock),
      start_(clock.now()),
      period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      next_(start_ + period_) {}

bool PeriodicTicker::waitTick(std::stop_token ctx) {
  if (ctx.stop_requested()) return false;
  const auto now = clock_.now();
  if (now >= next_) {
    // A run outlasted the period: take the one waiting tick now and skip
    // the others that fell due meanwhile.
    const auto elapsed = (now - start_) / period_;
    // With start 0 and period 10, a first call at 35 gives elapsed 3 and next_ 40; ticks 20 and 30
    // are dropped.
    next_ = start_ + (elapsed + 1) * period_;
    return true;
  }
  if (!clock_.waitUntil(next_, ctx)) return false;
  next_ += period_;
  return true;
}

}  // namespace mirl
