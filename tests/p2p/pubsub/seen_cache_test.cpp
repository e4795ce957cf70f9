#include "p2p/pubsub/seen_cache.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace p2p::pubsub
