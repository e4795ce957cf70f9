// How answers of AutoNAT servers turn into a verdict about our reachability.
#include "p2p/autonat/reachability_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/autonat/autonat_message.hpp"

namespace p2p::autonat {
namespace {

// Only this status and the next count as votes, for public and for private; the table shows that
// 101, 200, 300 and 12345 count for neither.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kError = 100;
constexpr std::int32_t kRefused = 101;

struct Answer {
  int server;  // index into the servers of the case
  std::int32_t status;
};

struct Case {
  const char* name;
  std::vector<Answer> answers;
  Reachability expected;
  // How often record() must return true, which it does only when the verdict changes.
  int changes;
};

// The verdict needs three different servers that agree without a contrary vote between them. In
// "two then disagreement" servers 0, 1 and 3 all say ok, yet the error of server 2 in between
// keeps the verdict unknown. In "public flips to private" the first three answers make one change,
// and the errors of 3, 4 and 0 make the second: server 0 may vote again with a new answer.
TEST(ReachabilityTrackerTest, ThreeAgreeingServersDecide) {
  const Case cases[] = {
      {"three ok", {{0, kOk}, {1, kOk}, {2, kOk}}, Reachability::kPublic, 1},
      {"three errors", {{0, kError}, {1, kError}, {2, kError}}, Reachability::kPrivate, 1},
      {"one server repeating", {{0, kOk}, {0, kOk}, {0, kOk}, {0, kOk}}, Reachability::kUnknown, 0},
      {"two then disagreement",
       {{0, kOk}, {1, kOk}, {2, kError}, {3, kOk}},
       Reachability::kUnknown,
       0},
      {"refusals say nothing",
       {{0, kRefused}, {1, 200}, {2, 300}, {3, 12345}},
       Reachability::kUnknown,
       0},
      {"refusal does not break a run",
       {{0, kOk}, {1, kRefused}, {1, kOk}, {2, kOk}},
       Reachability::kPublic,
       1},
      {"public stays after one error",
       {{0, kOk}, {1, kOk}, {2, kOk}, {3, kError}},
       Reachability::kPublic,
       1},
      {"public flips to private",
       {{0, kOk}, {1, kOk}, {2, kOk}, {3, kError}, {4, kError}, {0, kError}},
       Reachability::kPrivate,
       2},
      {"more agreement changes nothing",
       {{0, kError}, {1, kError}, {2, kError}, {3, kError}, {4, kError}},
       Reachability::kPrivate,
       1},
  };
  std::vector<PeerId> servers;
  // Five identities cover the highest index in the table, 4. The cases can share them because the
  // votes are kept in the tracker.
  for (int i = 0; i < 5; ++i)
    servers.push_back(PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey()));

  for (const auto& c : cases) {
    // A new tracker for each case keeps the votes of one case out of the next.
    ReachabilityTracker tracker;
    int changes = 0;
    for (const auto& answer : c.answers)
      changes += tracker.record(servers[static_cast<std::size_t>(answer.server)], answer.status);
    EXPECT_EQ(tracker.reachability(), c.expected) << c.name;
    EXPECT_EQ(changes, c.changes) << c.name;
  }
}

TEST(ReachabilityTrackerTest, ThresholdOneTrustsASingleServer) {
  // With a threshold of one, a single contrary answer is enough to turn the verdict round, so both
  // calls report a change.
  ReachabilityTracker tracker({.threshold = 1});
  const auto server = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  EXPECT_TRUE(tracker.record(server, kOk));
  EXPECT_EQ(tracker.reachability(), Reachability::kPublic);
  EXPECT_TRUE(tracker.record(server, kError));
  EXPECT_EQ(tracker.reachability(), Reachability::kPrivate);
  EXPECT_STREQ(reachabilityName(tracker.reachability()), "private");
}

}  // namespace
}  // namespace p2p::autonat
