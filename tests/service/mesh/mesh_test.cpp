// Ten of our nodes, each dialling one other (a line, and a seeded random
// tree): every chat line reaches every other node exactly once.
#include <gtest/gtest.h>

#include <random>

#include "service/chat_network.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

constexpr int kNodes = 10;

std::vector<int> lineTopology() {
  std::vector<int> dialTo = {-1};
  for (int i = 1; i < kNodes; ++i) dialTo.push_back(i - 1);
  return dialTo;
}

std::vector<int> randomTree(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<int> dialTo = {-1};
  for (int i = 1; i < kNodes; ++i)
    dialTo.push_back(std::uniform_int_distribution<int>(0, i - 1)(random));
  return dialTo;
}

class TenNodes : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(TenNodes, EveryLineReachesEveryNodeOnce) {
  auto nodes = testing::startChatNetwork(GetParam());
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes, 90s));
  // Three authors at both ends and in the middle, two lines each.
  const int authors[] = {0, kNodes / 2, kNodes - 1};
  for (const int author : authors) {
    for (int k = 0; k < 2; ++k) {
      nodes[author].process->write("line " + std::to_string(author) + "." + std::to_string(k) +
                                   "\n");
    }
  }
  for (const int author : authors) {
    for (int k = 0; k < 2; ++k) {
      const std::string line = nodes[author].shortId + ": line " + std::to_string(author) + "." +
                               std::to_string(k) + "\n";
      for (int j = 0; j < kNodes; ++j) {
        if (j == author) continue;
        EXPECT_TRUE(nodes[j].process->waitForOutput(line, 30s))
            << "node " << j << " missed " << line;
      }
    }
  }
  // A duplicate would travel the same links as the lines: each author's
  // marker line, sent after its lines, comes behind any of them.
  for (const int author : authors) nodes[author].process->write("marker\n");
  for (const int author : authors) {
    const std::string marker = nodes[author].shortId + ": marker\n";
    for (int j = 0; j < kNodes; ++j) {
      if (j == author) continue;
      EXPECT_TRUE(nodes[j].process->waitForOutput(marker, 30s)) << "node " << j << " " << marker;
    }
  }
  for (const int author : authors) {
    for (int k = 0; k < 2; ++k) {
      const std::string text = ": line " + std::to_string(author) + "." + std::to_string(k) + "\n";
      for (int j = 0; j < kNodes; ++j) {
        EXPECT_EQ(testing::countOf(nodes[j].process->out(), text), j == author ? 0u : 1u)
            << "node " << j << " " << text;
      }
    }
  }
  for (auto& node : nodes) node.process->closeStdin();
  for (auto& node : nodes) {
    EXPECT_EQ(node.process->waitExit(20s), 0);
    EXPECT_EQ(node.process->err(), "");  // no error line, no sanitizer report
  }
}

INSTANTIATE_TEST_SUITE_P(Topologies, TenNodes,
                         ::testing::Values(lineTopology(), randomTree(20261215)),
                         [](const auto& topology) {
                           return topology.index == 0 ? "Line" : "RandomTree";
                         });

}  // namespace
}  // namespace mirl
