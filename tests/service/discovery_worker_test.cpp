// The discovery worker's policy: which messages are the same work, so that a
// repeat of one still waiting is not queued again.
#include "service/discovery_worker.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirl {
namespace {

struct KeyCase {
  const char* what;
  DiscoveryKind kindA;
  NodeInfo a;
  DiscoveryKind kindB;
  NodeInfo b;
  bool sameWork;
};

constexpr auto kAnnouncement = DiscoveryKind::kAnnouncement;
constexpr auto kAnswer = DiscoveryKind::kAnswer;

NodeInfo node(std::optional<std::string> id, std::optional<std::string> ip,
              std::optional<std::string> port) {
  return {.id = std::move(id), .iP = std::move(ip), .port = std::move(port)};
}

TEST(DiscoveryJobKey, SameKindNodeAndAddressAreTheSameWork) {
  const NodeInfo b = node("QmB", "10.0.0.2", "4001");
  const KeyCase cases[] = {
      {"the same announcement again", kAnnouncement, b, kAnnouncement, b, true},
      {"the same answer again", kAnswer, b, kAnswer, b, true},
      {"an announcement and an answer of one node", kAnnouncement, b, kAnswer, b, false},
      {"another node", kAnnouncement, b, kAnnouncement, node("QmC", "10.0.0.2", "4001"), false},
      {"the node at another address", kAnswer, b, kAnswer, node("QmB", "10.0.0.3", "4001"),
       false},
      {"the node on another port", kAnswer, b, kAnswer, node("QmB", "10.0.0.2", "4002"), false},
      {"fields that only join to the same text", kAnswer, node("ab", "c", "1"), kAnswer,
       node("a", "bc", "1"), false},
      {"an absent field is an empty one", kAnswer, node("QmB", std::nullopt, "4001"), kAnswer,
       node("QmB", "", "4001"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discoveryJobKey(c.kindA, c.a) == discoveryJobKey(c.kindB, c.b), c.sameWork)
        << c.what;
  }
}

}  // namespace
}  // namespace mirl
