// The scenarios netsim runs, each returning its figures; printing is in
// report.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/dht_network.hpp"
#include "sim/gossip_network.hpp"
#include "sim/statistics.hpp"

namespace mirl::sim {

using Edges = std::vector<std::pair<NodeIndex, NodeIndex>>;  // dialer, listener

// Each node dials `dials` distinct others at random: about 2 x dials
// connections per node, every node reachable with high probability.
Edges randomGraph(std::size_t nodes, std::size_t dials, std::uint64_t seed);

// A chat line as the node publishes it: the encoded SEND_MESSAGE envelope.
p2p::Bytes chatPayload(std::size_t index, std::mt19937_64& random);

struct GossipScenario {
  std::size_t nodes = 1000;
  std::size_t dials = 10;
  std::size_t messages = 100;
  Duration interval = std::chrono::milliseconds(100);
  Duration warmup = std::chrono::seconds(10);
  Duration settle = std::chrono::seconds(10);
  double leaving = 0;  // shares of the nodes that leave / join, spread over the publishing
  double joining = 0;
  double silent = 0;  // share that subscribes and never forwards
  // When set, the graph to use instead of randomGraph().
  Edges edges;
  // When set, message m comes from publishers[m] (if it is still up)
  // instead of a random honest node: a comparison with a real run.
  std::vector<NodeIndex> publishers;
  GossipConfig network;
};

struct ByKind {
  Summary ihave, iwant, graft, prune, messages;  // bytes per node per second
};

struct GossipReport {
  std::size_t nodes = 0;
  double connectionsPerNode = 0;
  Summary meshSize;
  std::size_t messages = 0;
  std::size_t expected = 0;  // (message, receiver) pairs that should arrive
  std::size_t delivered = 0;
  double worstMessageRatio = 1;
  Summary latencyMs;
  Summary hops;
  double duplicatesPerMessagePerNode = 0;
  ByKind sentPerSecond;
  double verificationsPerNode = 0;
  double cpuShare = 0;  // modelled signature checks per node over the window
  std::uint64_t realVerifications = 0;
  std::uint64_t droppedRpcs = 0;
  std::uint64_t events = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;  // of this process: what the run cost on one core
  double simulatedSeconds = 0;
  double ratio() const { return expected == 0 ? 1 : double(delivered) / double(expected); }
};

GossipReport runGossip(const GossipScenario& scenario);

struct DiscoveryScenario {
  std::size_t nodes = 1000;
  std::size_t dials = 10;
  // Nodes that answer; the rest only receive. 0: all of them. Per-join
  // figures are scaled from the answers simulated to all N.
  std::size_t answers = 0;
  Duration warmup = std::chrono::seconds(10);
  Duration after = std::chrono::seconds(20);
  GossipConfig network;
};

struct DiscoveryReport {
  std::size_t nodes = 0;
  std::size_t answersSimulated = 0;
  double scale = 1;  // (N + 1) / (answers + 1)
  std::size_t announcementReached = 0;
  std::size_t answersFullyDelivered = 0;
  // Per node, for one join (scaled): pubsub messages received (first copies
  // and duplicates), bytes received and sent, signature checks, dials the
  // answers ask for.
  Summary messagesIn, bytesIn, bytesOut, verifications, dialsAsked;
  double newcomerBytesIn = 0;
  double newcomerInbound = 0;  // connections to it
  std::size_t payloadAnnouncement = 0, payloadAnswer = 0;
  Summary answerLatencyMs;  // answer publish to delivery, all nodes
  std::uint64_t events = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;  // of this process: what the run cost on one core
};

DiscoveryReport runDiscovery(const DiscoveryScenario& scenario);

struct DhtScenario {
  std::size_t nodes = 1000;
  std::size_t lookups = 300;
  double gone = 0;
  DhtConfig network;
};

struct DhtReport {
  std::size_t nodes = 0;
  double gone = 0;
  Summary tableSize;
  std::size_t lookups = 0;
  std::size_t found = 0;
  Summary rounds, latencyMs, queried, failed, dials;
  std::uint64_t events = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;  // of this process: what the run cost on one core
};

DhtReport runDht(const DhtScenario& scenario);

// Microseconds one Ed25519 verification / signature of a chat message takes
// on this machine (measured for `seconds`).
std::pair<double, double> measureSignatureCosts(double seconds);

}  // namespace mirl::sim
