#include "service/periodic_ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace mirl {

PeriodicTicker::PeriodicTicker(Clock::duration period)
    : start_(Clock::now()),
      period_(period > Clock::duration::zero() ? period : Clock::duration(1)),
      next_(start_ + period_) {}

bool PeriodicTicker::waitTick(std::stop_token ctx) {
  if (ctx.stop_requested()) return false;
  const auto now = Clock::now();
  if (now >= next_) {
    // A run outlasted the period: take the one waiting tick now and skip
    // the others that fell due meanwhile.
    const auto elapsed = (now - start_) / period_;
    next_ = start_ + (elapsed + 1) * period_;
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  if (never.wait_until(lock, ctx, next_, [] { return false; }) || ctx.stop_requested()) {
    return false;
  }
  next_ += period_;
  return true;
}

}  // namespace mirl
