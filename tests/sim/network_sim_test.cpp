// The simulator drives our real router and lookup; these check that its
// runs repeat, that gossip over it delivers, that its partitions cut and
// heal, and that lookups over it find their targets.
#include <gtest/gtest.h>

#include <queue>
#include <set>

#include "sim/scenarios.hpp"

namespace mirl::sim {
namespace {

using namespace std::chrono_literals;

// Verify and sign costs are set to constants, so two configurations from here differ in their seed
// alone.
GossipConfig fixedCosts(std::uint64_t seed) {
  GossipConfig config;
  config.seed = seed;
  config.verifyCost = 80us;
  config.signCost = 30us;
  return config;
}

GossipScenario smallGossip(std::size_t nodes, std::size_t messages, std::uint64_t seed) {
  GossipScenario scenario;
  scenario.nodes = nodes;
  scenario.dials = 3;
  scenario.messages = messages;
  scenario.warmup = 5s;
  scenario.settle = 5s;
  scenario.network = fixedCosts(seed);
  return scenario;
}

TEST(NetworkSimTest, ARunRepeatsExactlyForItsSeed) {
  GossipScenario scenario = smallGossip(40, 10, 7);
  // Departures, arrivals and link loss are switched on together, so that the repeat also covers
  // these random choices and not just an undisturbed run.
  scenario.leaving = 0.1;
  scenario.joining = 0.1;
  scenario.network.links.loss = 0.05;
  const GossipReport first = runGossip(scenario);
  const GossipReport second = runGossip(scenario);
  EXPECT_EQ(first.events, second.events);
  EXPECT_EQ(first.delivered, second.delivered);
  EXPECT_EQ(first.expected, second.expected);
  // The averages are compared for exact equality, with no tolerance: the same seed must give the
  // same arithmetic in the same order.
  EXPECT_EQ(first.latencyMs.mean, second.latencyMs.mean);
  EXPECT_EQ(first.latencyMs.p99, second.latencyMs.p99);
  EXPECT_EQ(first.hops.mean, second.hops.mean);
  EXPECT_EQ(first.duplicatesPerMessagePerNode, second.duplicatesPerMessagePerNode);
  EXPECT_EQ(first.sentPerSecond.ihave.mean, second.sentPerSecond.ihave.mean);

  scenario.network.seed = 8;
  const GossipReport other = runGossip(scenario);
  EXPECT_NE(first.latencyMs.mean, other.latencyMs.mean) << "the seed must matter";
}

TEST(NetworkSimTest, TwentyNodesDeliverEveryMessageToEveryNode) {
  const GossipReport report = runGossip(smallGossip(20, 30, 3));
  EXPECT_EQ(report.messages, 30u);
  // A message is due at the 19 nodes other than its author, so 30 messages make 570 deliveries.
  EXPECT_EQ(report.expected, 30u * 19u);
  EXPECT_EQ(report.delivered, report.expected);
  EXPECT_GE(report.hops.min, 1.0);
  // Links of 10 to 300 ms RTT: a first copy takes at least one one-way trip.
  EXPECT_GE(report.latencyMs.median, 5.0);
  EXPECT_GT(report.duplicatesPerMessagePerNode, 0.0);
}

// Which nodes received message `index`.
std::set<NodeIndex> receivers(const GossipNetwork& net, std::size_t index) {
  // A negative latency marks a node that the message did not reach. The author itself is in the
  // set: the partition test expects 20 receivers on a side of 20 nodes that includes the author.
  std::set<NodeIndex> out;
  const auto& deliveries = net.messages()[index].deliveries;
  for (NodeIndex i = 0; i < deliveries.size(); ++i) {
    if (deliveries[i].latencyMs >= 0) out.insert(i);
  }
  return out;
}

// Nodes reachable from node 0 over mesh links.
std::size_t meshReach(const GossipNetwork& net) {
  // A breadth-first walk. A node is queued only when its insertion into `seen` is new, so cycles
  // in the mesh don't keep the loop going, and the result counts node 0 itself.
  std::set<NodeIndex> seen{0};
  std::queue<NodeIndex> next;
  next.push(0);
  while (!next.empty()) {
    const NodeIndex node = next.front();
    next.pop();
    for (const auto& peer : net.router(node).meshPeers(kTopic)) {
      const NodeIndex other = *net.indexOf(peer);
      if (seen.insert(other).second) next.push(other);
    }
  }
  return seen.size();
}

TEST(NetworkSimTest, APartitionStopsDeliveryAcrossItAndAHealRestoresTheMesh) {
  constexpr std::size_t kNodes = 40;
  GossipNetwork net(fixedCosts(11));
  for (std::size_t i = 0; i < kNodes; ++i) net.addNode();
  for (const auto& [a, b] : randomGraph(kNodes, 4, 11)) net.connect(a, b);
  net.queue().runFor(5s);
  // The mesh has to span the 40 nodes first; otherwise the smaller reach checked during the
  // partition would prove nothing.
  ASSERT_EQ(meshReach(net), kNodes);

  // Odd and even numbers split the 40 nodes into two sides of 20, with the two publishers, 0 and
  // 1, on opposite sides.
  const auto side = [](NodeIndex node) { return static_cast<int>(node % 2); };
  net.partition(side);
  net.queue().runFor(3s);
  const std::size_t fromEven = net.publish(0, {1, 2, 3});
  const std::size_t fromOdd = net.publish(1, {4, 5, 6});
  net.queue().runFor(10s);
  for (NodeIndex node : receivers(net, fromEven)) EXPECT_EQ(side(node), 0) << node;
  for (NodeIndex node : receivers(net, fromOdd)) EXPECT_EQ(side(node), 1) << node;
  EXPECT_EQ(receivers(net, fromEven).size(), kNodes / 2) << "each side still delivers within";
  EXPECT_LT(meshReach(net), kNodes);

  net.heal();
  // The meshes refill at the heartbeats; floodPublish alone would deliver
  // even without them, so the mesh is checked, then delivery.
  net.queue().runFor(5s);
  EXPECT_EQ(meshReach(net), kNodes);
  // Full reach could also come from a few nodes with too many links, so the mesh size of every
  // node is checked against the configured bounds too.
  for (NodeIndex node = 0; node < kNodes; ++node) {
    const auto mesh = net.router(node).meshPeers(kTopic).size();
    EXPECT_GE(mesh, net.config().router.dLow) << node;
    EXPECT_LE(mesh, net.config().router.dHigh) << node;
  }
  const std::size_t after = net.publish(2, {7, 8, 9});
  net.queue().runFor(10s);
  EXPECT_EQ(receivers(net, after).size(), kNodes);
}

TEST(NetworkSimTest, LookupsInATwoHundredNodeDhtFindEveryTarget) {
  DhtScenario scenario;
  scenario.nodes = 200;
  scenario.lookups = 200;
  scenario.network.seed = 5;
  const DhtReport report = runDht(scenario);
  EXPECT_EQ(report.lookups, 200u);
  EXPECT_EQ(report.found, 200u);
  // log2(10) is about 3.3, which rounds up to 4 waves. The bound is on the maximum, so a single
  // slower lookup among the 200 fails the test.
  EXPECT_LE(report.rounds.max, 4.0) << "Kademlia needs about log2(200 / 20) waves";
  EXPECT_EQ(report.failed.max, 0.0);
}

}  // namespace
}  // namespace mirl::sim
