// Thirty DHT servers on 127.0.0.1, each joined through a few others and
// refreshed: a lookup from any node finds any other, and the host connects
// to it knowing only its ID.
#include <gtest/gtest.h>

#include <random>

#include "dht_test_support.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using testing::DhtNode;

TEST(KadDhtNetwork, LookupsAcrossThirtyNodesFindTheTarget) {
  constexpr std::size_t kNodes = 30;
  std::vector<std::unique_ptr<DhtNode>> nodes;
  std::mt19937 random(11);
  for (std::size_t i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<DhtNode>(true));
    // Join through up to three nodes already there.
    for (int j = 0; j < 3 && i > 0; ++j) {
      auto& entry = *nodes[std::uniform_int_distribution<std::size_t>(0, i - 1)(random)];
      ASSERT_TRUE(nodes[i]->connectTo(entry).ok());
    }
  }
  // Every node refreshes its table, all at once.
  for (auto& node : nodes) {
    ASSERT_TRUE(node->read<bool>([](Dht& dht, Host&) { return dht.refresh(); }));
  }
  for (auto& node : nodes) {
    ASSERT_TRUE(testing::eventually(
        [&] { return !node->read<bool>([](Dht& dht, Host&) { return dht.refreshing(); }); }, 120s));
  }

  std::size_t found = 0;
  std::size_t lookups = 0;
  for (std::size_t trial = 0; trial < 12; ++trial) {
    auto& from = *nodes[std::uniform_int_distribution<std::size_t>(0, kNodes - 1)(random)];
    auto& to = *nodes[std::uniform_int_distribution<std::size_t>(0, kNodes - 1)(random)];
    if (&from == &to) continue;
    ++lookups;
    auto result =
        from.run<FindPeerResult>([peer = to.id()](Dht& dht, Host&) -> Task<Result<FindPeerResult>> {
          auto outcome = co_await dht.findPeer(peer);
          co_return outcome;
        });
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_FALSE(result->stats.timedOut);
    if (result->addresses.empty()) continue;
    ++found;
    EXPECT_TRUE(from.facade().connect(to.id(), {}).ok());
  }
  EXPECT_EQ(found, lookups);
}

}  // namespace
}  // namespace p2p::kad
