#include "p2p/pubsub/seen_cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace p2p::pubsub {
namespace {

using namespace std::chrono_literals;

Bytes id(int n) { return toBytes("message-" + std::to_string(n)); }

TEST(SeenCacheTest, AFullCacheForgetsTheOldestFirstWhateverWasSeenAgain) {
  const Time start{};
  SeenCache cache(60s, 3);
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(cache.add(id(n), start + n * 1s));
  EXPECT_FALSE(cache.add(id(0), start + 10s));  // seen again: renewed, not queued twice
  EXPECT_TRUE(cache.add(id(3), start + 11s));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains(id(0)));  // first in, first out when full
  EXPECT_TRUE(cache.contains(id(1)));

  // Renewed IDs are put back in line and go when their own time is up.
  EXPECT_TRUE(cache.seenAgain(id(1), start + 50s));
  cache.expire(start + 65s);
  EXPECT_TRUE(cache.contains(id(1)));
  EXPECT_FALSE(cache.contains(id(2)));
  EXPECT_TRUE(cache.contains(id(3)));
  cache.expire(start + 111s);
  EXPECT_EQ(cache.size(), 0u);
  for (int n = 10; n < 20; ++n) cache.add(id(n), start + 120s);
  EXPECT_EQ(cache.size(), 3u);
}

// The table against a plain model over many additions, renewals, evictions
// and expiries: an ID is known exactly while the model keeps it.
TEST(SeenCacheTest, KnowsExactlyWhatAModelKnowsThroughGrowthEvictionAndExpiry) {
  const Time start{};
  constexpr std::size_t kMax = 5000;  // past the first table size: it grows
  SeenCache cache(100s, kMax);
  // Most IDs as short as real ones (kept in the entry), some longer.
  const auto idOf = [](int n) {
    return n % 7 == 0 ? toBytes(std::string(60, 'x') + std::to_string(n)) : id(n);
  };
  std::map<int, Time> lastSeen;  // the model: ID -> last copy
  // The model's eviction order when full: each ID once, with the time it
  // was queued under; at an expiry, one renewed since is queued anew.
  std::deque<std::pair<int, Time>> fifo;
  std::mt19937 random(7);
  Time now = start;
  for (int step = 0; step < 40000; ++step) {
    now += 10ms;
    const int n = static_cast<int>(random() % 9000);
    const bool known = lastSeen.contains(n);
    ASSERT_EQ(cache.contains(idOf(n)), known) << "step " << step;
    if (random() % 4 == 0) {
      ASSERT_EQ(cache.seenAgain(idOf(n), now), known);
      if (known) lastSeen[n] = now;
    } else {
      ASSERT_EQ(cache.add(idOf(n), now), !known);
      if (known) {
        lastSeen[n] = now;
      } else {
        if (lastSeen.size() >= kMax) {
          lastSeen.erase(fifo.front().first);
          fifo.pop_front();
        }
        lastSeen[n] = now;
        fifo.emplace_back(n, now);
      }
    }
    if (step % 500 == 0) {
      cache.expire(now);
      while (!fifo.empty() && fifo.front().second + 100s <= now) {
        const int k = fifo.front().first;
        fifo.pop_front();
        if (lastSeen[k] + 100s <= now) {
          lastSeen.erase(k);
        } else {
          fifo.emplace_back(k, lastSeen[k]);
        }
      }
      ASSERT_EQ(cache.size(), lastSeen.size()) << "step " << step;
    }
  }
  for (int n = 0; n < 9000; ++n) EXPECT_EQ(cache.contains(idOf(n)), lastSeen.contains(n)) << n;
}

}  // namespace
}  // namespace p2p::pubsub
