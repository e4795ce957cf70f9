#include "service/periodic_ticker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace mirl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time that moves only when the test moves it, or when the ticker waits
// (then at once to the end of the wait).
class ManualClock final : public TickerClock {
 public:
  Clock::time_point now() const override { return now_; }
  bool waitUntil(Clock::time_point when, std::stop_token ctx) override {
    if (ctx.stop_requested()) return false;
    if (when > now_) now_ = when;
    return true;
  }
  void advance(Clock::duration by) { now_ += by; }

 private:
  Clock::time_point now_{};
};

TEST(PeriodicTicker, KeepsTheScheduleAndDropsMissedTicksButOne) {
  std::stop_source never;
  ManualClock clock;
  const auto start = clock.now();
  PeriodicTicker ticker(200ms, clock);
  ASSERT_TRUE(ticker.waitTick(never.get_token()));
  EXPECT_EQ(clock.now() - start, 200ms);

  clock.advance(450ms);                             // ticks at 400 and 600 ms fall due meanwhile
  ASSERT_TRUE(ticker.waitTick(never.get_token()));  // one of them, at once
  EXPECT_EQ(clock.now() - start, 650ms);
  ASSERT_TRUE(ticker.waitTick(never.get_token()));  // the other is not made up
  EXPECT_EQ(clock.now() - start, 800ms);
  ASSERT_TRUE(ticker.waitTick(never.get_token()));
  EXPECT_EQ(clock.now() - start, 1000ms);
}

// The steady clock, telling when a wait has begun.
class ObservedSteadyClock final : public TickerClock {
 public:
  Clock::time_point now() const override { return steadyTickerClock().now(); }
  bool waitUntil(Clock::time_point when, std::stop_token ctx) override {
    waiting_.set_value();
    return steadyTickerClock().waitUntil(when, ctx);
  }
  std::future<void> waiting() { return waiting_.get_future(); }

 private:
  std::promise<void> waiting_;
};

TEST(PeriodicTicker, CancellationEndsTheWait) {
  std::stop_source stop;
  ObservedSteadyClock clock;
  auto waiting = clock.waiting();
  PeriodicTicker ticker(std::chrono::hours(1), clock);
  std::jthread canceller([&] {
    waiting.wait();
    stop.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(ticker.waitTick(stop.get_token()));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(ticker.waitTick(stop.get_token()));  // stays cancelled
}

}  // namespace
}  // namespace mirl
