// Key space and routing table: distances, buckets, eviction only after a
// failed check, and closest-peer queries against a brute-force answer.
#include "p2p/kad/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kad_test_support.hpp"

namespace p2p::kad {
namespace {

using testing::peerNumber;
using testing::peerRange;

// Builds a key that is zero except for the listed pairs of byte index and value. Byte 0 is the
// most significant. An index must stay below the key's 32 bytes, since the loop does not check it.
Key keyWith(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  Key key{};
  for (auto [index, value] : bytes) key[index] = value;
  return key;
}

TEST(KadKey, PositionsAreSha256AndPrefixesCountSharedBits) {
  const Key empty = keyOf(ByteView{});
  EXPECT_EQ(empty[0], 0xe3);  // SHA-256 of nothing: e3b0c442...
  EXPECT_EQ(empty[31], 0x55);
  struct Case {
    Key a;
    Key b;
    std::size_t shared;
  };
  // The first differing bit gives the count: 0xf0 and 0xf8 in byte 3 differ by 0x08, so 3 * 8 + 4
  // = 28 bits are shared. Equal keys share all 256.
  const Case cases[] = {
      {Key{}, Key{}, 256},
      {Key{}, keyWith({{0, 0x80}}), 0},
      {Key{}, keyWith({{0, 0x01}}), 7},
      {keyWith({{3, 0xf0}}), keyWith({{3, 0xf8}}), 28},
      {Key{}, keyWith({{31, 0x01}}), 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commonPrefixLength(c.a, c.b), c.shared);
    EXPECT_EQ(commonPrefixLength(c.b, c.a), c.shared);
  }
  EXPECT_EQ(distance(keyWith({{0, 0x0f}}), keyWith({{0, 0xff}})), keyWith({{0, 0xf0}}));
  // Against the zero target each distance is the key itself, so a 1 in byte 1 is nearer than a 1
  // in byte 0.
  EXPECT_TRUE(closer(keyWith({{1, 1}}), keyWith({{0, 1}}), Key{}));
  // Equal distances are not closer; the std::sort further down needs this strict order.
  EXPECT_FALSE(closer(Key{}, Key{}, Key{}));
}

TEST(KadKey, RefreshTargetsFallInTheAskedBucketAndAreShapedLikePeerIds) {
  const Key local = keyOf(peerNumber(0));
  std::mt19937_64 random(7);
  for (std::size_t shared : {0u, 1u, 9u}) {
    // The target is raw id bytes, not a key, so it is hashed before its prefix is compared with
    // the local key.
    const Bytes target = randomKeyInBucket(local, shared, random);
    EXPECT_EQ(commonPrefixLength(keyOf(ByteView(target)), local), shared);
    EXPECT_TRUE(PeerId::fromBytes(target).ok());
  }
}

// Peers that land in bucket `index` of `table`.
std::vector<PeerId> peersInBucket(const RoutingTable& table, std::size_t index, std::size_t count) {
  std::vector<PeerId> out;
  // Starting at 1000 stays clear of peerNumber(0), the tables' own id. The loop ends only once
  // `count` peers match, so `index` has to be a low bucket that hashes hit often.
  for (std::uint64_t n = 1000; out.size() < count; ++n) {
    const PeerId peer = peerNumber(n);
    if (table.bucketIndex(keyOf(peer)) == index) out.push_back(peer);
  }
  return out;
}

TEST(KadRoutingTable, AddsRefreshesAndNeverKeepsItself) {
  const PeerId self = peerNumber(0);
  RoutingTable table(self, 20);
  const Time t0{};
  EXPECT_EQ(table.add(self, t0).result, RoutingTable::AddResult::kSelf);
  const auto peers = peersInBucket(table, 0, 3);
  for (const auto& peer : peers) {
    EXPECT_EQ(table.add(peer, t0).result, RoutingTable::AddResult::kAdded);
  }
  EXPECT_EQ(table.add(peers[0], t0).result, RoutingTable::AddResult::kRefreshed);
  // Buckets list the least recently seen peer first, so adding peers[0] again moved it to the
  // back.
  EXPECT_EQ(table.bucket(0), (std::vector<PeerId>{peers[1], peers[2], peers[0]}));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.remove(peers[1]));
  EXPECT_FALSE(table.remove(peers[1]));
  EXPECT_FALSE(table.contains(peers[1]));
  EXPECT_EQ(table.size(), 2u);
}

TEST(KadRoutingTable, FullBucketKeepsItsPeersUntilACheckFails) {
  RoutingTable table(peerNumber(0), 20);
  const Time t0{};
  // Twenty peers fill the bucket; the other three are the newcomers.
  const auto peers = peersInBucket(table, 1, 23);
  for (std::size_t i = 0; i < 20; ++i) {
    ASSERT_EQ(table.add(peers[i], t0).result, RoutingTable::AddResult::kAdded);
  }
  // Full: the newcomer waits for a check of the least recently seen.
  auto outcome = table.add(peers[20], t0);
  EXPECT_EQ(outcome.result, RoutingTable::AddResult::kBucketFull);
  // Every call passes t0, so peers[0] is the oldest by order of calls, not by time.
  EXPECT_EQ(outcome.check, peers[0]);
  EXPECT_FALSE(table.contains(peers[20]));
  // It answered: it becomes the most recently seen, the next one is checked.
  table.touch(peers[0], t0);
  outcome = table.add(peers[21], t0);
  EXPECT_EQ(outcome.check, peers[1]);
  // It did not: the newcomer takes its place.
  EXPECT_TRUE(table.replace(peers[1], peers[21], t0));
  EXPECT_TRUE(table.contains(peers[21]));
  EXPECT_FALSE(table.contains(peers[1]));
  EXPECT_EQ(table.size(), 20u);
  // A replacement that finds the bucket full again (another newcomer came
  // first) adds nothing.
  EXPECT_FALSE(table.replace(peerNumber(999999), peers[22], t0));
  EXPECT_EQ(table.bucket(1).size(), 20u);
}

TEST(KadRoutingTable, ClosestMatchesABruteForceSort) {
  const PeerId self = peerNumber(0);
  RoutingTable table(self, 20);
  const auto peers = peerRange(1, 500);
  std::vector<PeerId> kept;
  for (const auto& peer : peers) {
    // Peers turned away by a full bucket are left out, or the brute-force answer would name peers
    // the table never stored.
    if (table.add(peer, Time{}).result == RoutingTable::AddResult::kAdded) kept.push_back(peer);
  }
  EXPECT_EQ(table.size(), kept.size());
  for (std::uint64_t t = 0; t < 5; ++t) {
    const Key target = keyOf(peerNumber(100000 + t));
    auto expected = kept;
    std::sort(expected.begin(), expected.end(),
              [&](const PeerId& a, const PeerId& b) { return closer(keyOf(a), keyOf(b), target); });
    // Needs at least 20 kept peers, or resize would pad the answer with default ids.
    expected.resize(20);
    EXPECT_EQ(table.closest(target, 20), expected);
  }
  // Asking for more peers than are stored returns them all, without padding.
  EXPECT_EQ(table.closest(Key{}, 100000).size(), kept.size());
}

}  // namespace
}  // namespace p2p::kad
