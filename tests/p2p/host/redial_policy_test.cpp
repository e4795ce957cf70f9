// The redial schedule: who is dialled again after a loss and when, the
// growing pause with its cap, the give-up time, and the bound on how many
// lost peers wait at once.
#include "p2p/host/redial_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using Clock = RedialPolicy::Clock;

PeerId peer(int n) {
  return *PeerId::fromBytes(multihashSha256(toBytes("peer " + std::to_string(n))));
}

RedialLimits limits() {
  RedialLimits l;
  l.enabled = true;
  l.firstPause = 1s;
  l.maxPause = 20s;
  l.giveUpAfter = 10min;
  l.maxPeers = 3;
  return l;
}

// Runs failed attempts as soon as each falls due; returns the times they started.
std::vector<Clock::duration> failedAttempts(RedialPolicy& policy, const PeerId& p,
                                            Clock::time_point t0, Clock::duration dialTakes,
                                            int count) {
  std::vector<Clock::duration> starts;
  Clock::time_point now = t0;
  for (int i = 0; i < count; ++i) {
    auto next = policy.nextDue();
    if (!next) break;
    now = *next;
    auto due = policy.due(now);
    if (due.size() != 1 || due[0] != p) break;
    starts.push_back(now - t0);
    now += dialTakes;
    policy.dialEnded(p, false, now);
  }
  return starts;
}

TEST(RedialPolicyTest, OnlyPeersLostToErrorsAreDialledAgain) {
  RedialPolicy policy(limits());
  const auto t0 = Clock::now();
  policy.connectionLost(peer(1), /*byError=*/true, t0);
  policy.connectionLost(peer(2), /*byError=*/false, t0);
  EXPECT_TRUE(policy.due(t0 + 999ms).empty());
  EXPECT_EQ(policy.due(t0 + 1s), std::vector<PeerId>{peer(1)});
  // In flight: not handed out twice, and no wake-up while it runs.
  EXPECT_TRUE(policy.due(t0 + 5s).empty());
  EXPECT_FALSE(policy.nextDue());
  // A clean close later (the peer came back and left on purpose) forgets it.
  policy.connectionLost(peer(1), false, t0 + 6s);
  EXPECT_FALSE(policy.waiting(peer(1)));
}

TEST(RedialPolicyTest, PausesDoubleUpToTheCap) {
  RedialPolicy policy(limits());
  const auto t0 = Clock::now();
  policy.connectionLost(peer(1), true, t0);
  // Dials that fail at once (refused): 1 s, then pauses of 2, 4, 8, 16, 20, 20 s.
  auto starts = failedAttempts(policy, peer(1), t0, 0s, 7);
  std::vector<Clock::duration> expected{1s, 3s, 7s, 15s, 31s, 51s, 71s};
  EXPECT_EQ(starts, expected);
}

TEST(RedialPolicyTest, AfterAHealTheNextAttemptComesWithinTheCapOfTheLastFailure) {
  // Dials into a blackhole hang for their whole 60 s limit; whenever the
  // network heals, an attempt starts at most a pause of 20 s after the one
  // in flight ends.
  RedialPolicy policy(limits());
  const auto t0 = Clock::now();
  policy.connectionLost(peer(1), true, t0);
  auto starts = failedAttempts(policy, peer(1), t0, 60s, 8);
  ASSERT_EQ(starts.size(), 8u);
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LE(starts[i] - starts[i - 1], 80s);
}

TEST(RedialPolicyTest, ASuccessOrANewConnectionEndsTheSchedule) {
  RedialPolicy policy(limits());
  const auto t0 = Clock::now();
  policy.connectionLost(peer(1), true, t0);
  policy.connectionLost(peer(2), true, t0);
  auto due = policy.due(t0 + 1s);
  ASSERT_EQ(due.size(), 2u);
  policy.dialEnded(peer(1), true, t0 + 2s);
  EXPECT_FALSE(policy.waiting(peer(1)));
  // peer 2 dialled us meanwhile: its attempt ends after, with nothing left to do.
  policy.connected(peer(2));
  policy.dialEnded(peer(2), false, t0 + 3s);
  EXPECT_FALSE(policy.waiting(peer(2)));
  EXPECT_EQ(policy.size(), 0u);
}

TEST(RedialPolicyTest, LostAgainWhileAnOldAttemptEndsKeepsTheNewSchedule) {
  RedialPolicy policy(limits());
  const auto t0 = Clock::now();
  policy.connectionLost(peer(1), true, t0);
  ASSERT_EQ(policy.due(t0 + 1s).size(), 1u);
  policy.connected(peer(1));                      // the dial connected...
  policy.connectionLost(peer(1), true, t0 + 2s);  // ...and that connection died at once
  policy.dialEnded(peer(1), true, t0 + 2s);       // the old attempt reports late
  EXPECT_TRUE(policy.waiting(peer(1)));
  EXPECT_EQ(policy.due(t0 + 3s), std::vector<PeerId>{peer(1)});
}

TEST(RedialPolicyTest, GivesUpAfterItsTimeAndKeepsABoundedTable) {
  RedialPolicy policy(limits());
  const auto t0 = Clock::now();
  policy.connectionLost(peer(1), true, t0);
  auto starts = failedAttempts(policy, peer(1), t0, 0s, 1000);
  ASSERT_FALSE(starts.empty());
  EXPECT_LE(starts.back(), 10min);
  EXPECT_FALSE(policy.waiting(peer(1)));
  EXPECT_LE(starts.size(), 40u);  // 10 minutes at one attempt per 20 s, and the first few

  // Four losses at once with room for three: the one lost longest ago goes.
  for (int n = 1; n <= 4; ++n) policy.connectionLost(peer(n), true, t0 + std::chrono::seconds(n));
  EXPECT_EQ(policy.size(), 3u);
  EXPECT_FALSE(policy.waiting(peer(1)));
  EXPECT_TRUE(policy.waiting(peer(4)));
}

}  // namespace
}  // namespace p2p
