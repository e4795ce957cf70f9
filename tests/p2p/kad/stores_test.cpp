// Record and provider stores: expiry after the TTL on an injected clock,
// and every bound on what peers can make us keep.
#include <gtest/gtest.h>

#include "kad_test_support.hpp"
#include "p2p/kad/provider_store.hpp"
#include "p2p/kad/record_store.hpp"
#include "support/fake_clock.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::peerNumber;

using mirl::testing::FakeClock;

// Gives the value a chosen size, so a case can count bytes without caring about content. The third
// field stays empty because the receive time comes from the second argument of put, not from the
// record.
Record record(const std::string& key, std::size_t valueBytes) {
  return Record{toBytes(key), Bytes(valueBytes, 0x61), {}};
}

// Traces the lifetime on the fake clock: put at 0h, put again at 35h, still there at 70h (35h
// after the renewal) and gone at 71h. The last step lands on exactly 36h, so a record whose age
// equals the TTL already counts as expired.
TEST(KadRecordStore, KeepsARecordFor36HoursAfterItsLastPut) {
  FakeClock clock;
  RecordStore store(RecordLimits{}, clock.fn());
  ASSERT_TRUE(store.put(record("/v/a", 3), toBytes("t1")).ok());
  auto got = store.get(toBytes("/v/a"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, Bytes(3, 0x61));
  EXPECT_EQ(got->timeReceived, toBytes("t1"));
  clock.now += 35h;
  ASSERT_TRUE(store.put(record("/v/a", 4), toBytes("t2")).ok());  // renewed
  clock.now += 35h;
  ASSERT_TRUE(store.get(toBytes("/v/a")).has_value());
  clock.now += 1h;
  EXPECT_FALSE(store.get(toBytes("/v/a")).has_value());
  // Expiry has to bring both counters back to zero, otherwise dead records would keep using up the
  // limits.
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.totalBytes(), 0u);
}

TEST(KadRecordStore, EnforcesItsBounds) {
  RecordLimits limits;
  limits.maxKeyBytes = 8;
  limits.maxValueBytes = 100;
  limits.maxRecords = 3;
  limits.maxTotalBytes = 250;
  struct Case {
    const char* name;
    // The puts of a case run in order against one store, so each expectation depends on those
    // before it.
    std::vector<std::pair<Record, bool>> puts;  // record, expected to be stored
  };
  // Replacing a key is judged by its net effect. With three records held, a new "/a" still fits
  // because the count stays at 3. For bytes, 100 + 100 + 100 would pass 250, but shrinking "/b" to
  // 40 leaves 140, and then "/c" fits at 240.
  const Case cases[] = {
      {"empty key", {{record("", 1), false}}},
      {"key too long", {{record("/123456789", 1), false}}},
      {"value too large", {{record("/k", 101), false}}},
      {"too many records",
       {{record("/a", 1), true},
        {record("/b", 1), true},
        {record("/c", 1), true},
        {record("/d", 1), false},
        {record("/a", 2), true}}},
      {"too many bytes",
       {{record("/a", 100), true},
        {record("/b", 100), true},
        {record("/c", 100), false},
        {record("/b", 40), true},
        {record("/c", 100), true}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    RecordStore store(limits, clock.fn());
    for (const auto& [rec, stored] : c.puts) {
      EXPECT_EQ(store.put(rec, {}).ok(), stored)
          << c.name << " " << std::string(rec.key.begin(), rec.key.end());
    }
    EXPECT_LE(store.size(), limits.maxRecords) << c.name;
    EXPECT_LE(store.totalBytes(), limits.maxTotalBytes) << c.name;
  }
  // Expired records make room again.
  FakeClock clock;
  RecordStore store(limits, clock.fn());
  for (const char* key : {"/a", "/b", "/c"}) ASSERT_TRUE(store.put(record(key, 1), {}).ok());
  EXPECT_FALSE(store.put(record("/d", 1), {}).ok());
  clock.now += 37h;
  EXPECT_TRUE(store.put(record("/d", 1), {}).ok());
  // A size of 1 shows that all three old records went, not just one to make space.
  EXPECT_EQ(store.size(), 1u);
}

TEST(KadProviderStore, KeepsProvidersPerKeyWithExpiryAndBounds) {
  FakeClock clock;
  ProviderLimits limits;
  limits.maxKeys = 2;
  limits.maxProvidersPerKey = 2;
  ProviderStore store(limits, clock.fn());
  const Bytes cid1 = toBytes("cid-1");
  const Bytes cid2 = toBytes("cid-2");
  EXPECT_TRUE(store.add(cid1, peerNumber(1)).ok());
  EXPECT_TRUE(store.add(cid1, peerNumber(2)).ok());
  // The per-key bound refuses the newcomer and keeps the two providers already held, as the list
  // read at 20h shows.
  EXPECT_FALSE(store.add(cid1, peerNumber(3)).ok());  // key full
  EXPECT_TRUE(store.add(cid2, peerNumber(3)).ok());
  EXPECT_FALSE(store.add(toBytes("cid-3"), peerNumber(3)).ok());  // store full
  EXPECT_FALSE(store.add(Bytes{}, peerNumber(3)).ok());
  EXPECT_FALSE(store.add(Bytes(limits.maxKeyBytes + 1, 1), peerNumber(3)).ok());

  clock.now += 20h;
  // A renewal passes although the key already holds its two providers, since it adds no entry. It
  // moves peer 1 behind peer 2 and restarts its lifetime.
  EXPECT_TRUE(store.add(cid1, peerNumber(1)).ok());  // renewed, now last
  EXPECT_EQ(store.providers(cid1), (std::vector<PeerId>{peerNumber(2), peerNumber(1)}));
  // At 37h peer 2 is 37h old and gone, while peer 1 was renewed 17h ago and stays.
  clock.now += 17h;
  EXPECT_EQ(store.providers(cid1), std::vector<PeerId>{peerNumber(1)});
  EXPECT_TRUE(store.providers(cid2).empty());
  EXPECT_TRUE(store.add(toBytes("cid-3"), peerNumber(4)).ok());  // expired key made room
  EXPECT_TRUE(store.providers(toBytes("none")).empty());
}

}  // namespace
}  // namespace p2p::kad
