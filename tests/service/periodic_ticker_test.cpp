#include "service/periodic_ticker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mirl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PeriodicTicker, KeepsTheScheduleAndDropsMissedTicksButOne) {
  std::stop_source never;
  const auto start = Clock::now();
  PeriodicTicker ticker(200ms);
  ASSERT_TRUE(ticker.waitTick(never.get_token()));
  EXPECT_GE(Clock::now() - start, 200ms);

  std::this_thread::sleep_for(450ms);  // ticks at 400 and 600 ms fall due meanwhile
  const auto late = Clock::now();
  ASSERT_TRUE(ticker.waitTick(never.get_token()));  // one of them, at once
  EXPECT_LT(Clock::now() - late, 50ms);
  ASSERT_TRUE(ticker.waitTick(never.get_token()));  // the other is not made up
  EXPECT_GE(Clock::now() - start, 800ms);
}

TEST(PeriodicTicker, CancellationEndsTheWait) {
  std::stop_source stop;
  PeriodicTicker ticker(std::chrono::hours(1));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(ticker.waitTick(stop.get_token()));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(ticker.waitTick(stop.get_token()));  // stays cancelled
}

}  // namespace
}  // namespace mirl
