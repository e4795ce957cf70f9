// The lookup state machine driven over simulated networks: it finds the
// true closest peers, keeps to its concurrency, counts waves, presses on
// past failures near the target and ends when nothing is left to ask.
#include "p2p/kad/lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "kad_test_support.hpp"
#include "p2p/kad/routing_table.hpp"

namespace p2p::kad {
namespace {

using testing::peerNumber;
using testing::peerRange;

// A network in which every peer has a routing table filled with all others
// (as far as its buckets take them) and answers with its k closest.
class SimulatedNetwork {
 public:
  explicit SimulatedNetwork(std::size_t size) : peers_(peerRange(1, size)) {
    for (const auto& peer : peers_) {
      auto [it, added] = tables_.emplace(peer, RoutingTable(peer, 20));
      for (const auto& other : peers_) it->second.add(other, Time{});
    }
  }
  const std::vector<PeerId>& peers() const { return peers_; }
  RoutingTable& table(const PeerId& peer) { return tables_.at(peer); }

  std::vector<PeerId> trueClosest(const Key& target, std::size_t count) const {
    auto sorted = peers_;
    std::sort(sorted.begin(), sorted.end(),
              [&](const PeerId& a, const PeerId& b) { return closer(keyOf(a), keyOf(b), target); });
    sorted.resize(std::min(count, sorted.size()));
    return sorted;
  }

  // Runs `lookup` to its end, answering in waves; `fails` says which peers
  // do not answer. Returns the largest number in flight at once.
  std::size_t drive(Lookup& lookup, const std::function<bool(const PeerId&)>& fails = {}) {
    std::size_t mostInFlight = 0;
    for (int guard = 0; guard < 10000 && !lookup.finished(); ++guard) {
      const auto asked = lookup.next();
      mostInFlight = std::max(mostInFlight, lookup.inFlight());
      if (asked.empty()) break;
      for (const auto& peer : asked) {
        if (fails && fails(peer)) {
          lookup.failed(peer);
        } else {
          lookup.answered(peer, table(peer).closest(lookup.target(), 20));
        }
      }
    }
    return mostInFlight;
  }

 private:
  std::vector<PeerId> peers_;
  std::map<PeerId, RoutingTable> tables_;
};

TEST(KadLookup, FindsTheTrueClosestPeersFromAFewSeeds) {
  SimulatedNetwork network(300);
  const PeerId self = network.peers()[0];
  for (std::uint64_t t = 0; t < 10; ++t) {
    const Key target = keyOf(peerNumber(50000 + t));
    Lookup lookup(target, self, LookupConfig{},
                  std::vector<PeerId>(network.peers().begin() + 1, network.peers().begin() + 4));
    const std::size_t mostInFlight = network.drive(lookup);
    EXPECT_TRUE(lookup.finished());
    EXPECT_LE(mostInFlight, 10u);
    auto expected = network.trueClosest(target, 21);
    std::erase(expected, self);
    expected.resize(20);
    EXPECT_EQ(lookup.closestAnswered(), expected) << "target " << t;
    EXPECT_GE(lookup.rounds(), 2u);
    EXPECT_LT(lookup.queried(), 150u);
  }
}

TEST(KadLookup, CountsWavesAlongAChain) {
  const auto peers = peerRange(1, 4);
  const PeerId self = peerNumber(0);
  const Key target = keyOf(peers[3]);
  Lookup lookup(target, self, LookupConfig{}, {peers[0]});
  ASSERT_EQ(lookup.next(), std::vector<PeerId>{peers[0]});
  EXPECT_EQ(lookup.rounds(), 1u);
  lookup.answered(peers[0], {peers[1], self});
  ASSERT_EQ(lookup.next(), std::vector<PeerId>{peers[1]});
  lookup.answered(peers[1], {peers[2], peers[0]});
  ASSERT_EQ(lookup.next(), std::vector<PeerId>{peers[2]});
  lookup.answered(peers[2], {peers[3]});
  ASSERT_EQ(lookup.next(), std::vector<PeerId>{peers[3]});
  EXPECT_EQ(lookup.rounds(), 4u);
  EXPECT_FALSE(lookup.finished());
  lookup.answered(peers[3], {});
  EXPECT_TRUE(lookup.finished());
  EXPECT_EQ(lookup.state(self), Lookup::State::kNotAsked);  // never asked
  EXPECT_EQ(lookup.closestAnswered().size(), 4u);
}

TEST(KadLookup, FailuresNearTheTargetPushTheLookupFurther) {
  // k = 3, resiliency 2: the three closest are final once a and b failed
  // and c answered, yet only one of them stands, so d is asked too.
  auto peers = peerRange(1, 40);
  const Key target = keyOf(peerNumber(777));
  std::sort(peers.begin(), peers.end(),
            [&](const PeerId& a, const PeerId& b) { return closer(keyOf(a), keyOf(b), target); });
  LookupConfig config;
  config.k = 3;
  config.resiliency = 2;
  Lookup lookup(target, peerNumber(0), config, {peers[0], peers[1], peers[2], peers[3]});
  const auto first = lookup.next();
  EXPECT_EQ(first, (std::vector<PeerId>{peers[0], peers[1], peers[2]}));
  lookup.failed(peers[0]);
  lookup.failed(peers[1]);
  lookup.answered(peers[2], {});
  EXPECT_FALSE(lookup.finished());
  EXPECT_EQ(lookup.next(), std::vector<PeerId>{peers[3]});
  lookup.answered(peers[3], {});
  EXPECT_TRUE(lookup.finished());
  EXPECT_EQ(lookup.closestAnswered(), (std::vector<PeerId>{peers[2], peers[3]}));
}

TEST(KadLookup, EndsWhenEveryoneFailsOrNothingIsLeft) {
  SimulatedNetwork network(60);
  const Key target = keyOf(peerNumber(4242));
  const auto seeds = std::vector<PeerId>(network.peers().begin(), network.peers().begin() + 20);
  Lookup failing(target, peerNumber(0), LookupConfig{}, seeds);
  network.drive(failing, [](const PeerId&) { return true; });
  EXPECT_TRUE(failing.finished());
  EXPECT_TRUE(failing.closestAnswered().empty());
  EXPECT_EQ(failing.queried(), 20u);

  Lookup empty(target, peerNumber(0), LookupConfig{}, {});
  EXPECT_TRUE(empty.finished());
  EXPECT_TRUE(empty.next().empty());

  // Half the network down: the lookup still ends with the closest live peers.
  const std::set<PeerId> down(network.peers().begin() + 30, network.peers().end());
  Lookup halfDown(target, peerNumber(0), LookupConfig{}, seeds);
  network.drive(halfDown, [&](const PeerId& peer) { return down.contains(peer); });
  EXPECT_TRUE(halfDown.finished());
  for (const auto& peer : halfDown.closestAnswered()) EXPECT_FALSE(down.contains(peer));
}

TEST(KadLookup, APeerCannotMakeItTrackWithoutBound) {
  LookupConfig config;
  config.maxTracked = 50;
  const PeerId seed = peerNumber(1);
  Lookup lookup(keyOf(peerNumber(2)), peerNumber(0), config, {seed});
  (void)lookup.next();
  lookup.answered(seed, peerRange(100, 1000));
  // Of the thousand named, only the closest that fit are ever asked.
  while (!lookup.finished()) {
    const auto batch = lookup.next();
    if (batch.empty()) break;
    for (const auto& peer : batch) lookup.answered(peer, {});
  }
  EXPECT_TRUE(lookup.finished());
  EXPECT_LE(lookup.queried(), 50u);
}

}  // namespace
}  // namespace p2p::kad
