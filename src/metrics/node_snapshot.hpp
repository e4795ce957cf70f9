// The node's state as the operator's endpoint serves it: what the stack
// knows (read on its I/O thread in one short visit) and what the process
// knows (/proc), rendered as Prometheus metrics or as the /status document.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "metrics/process_stats.hpp"
#include "p2p/host/host.hpp"
#include "p2p/host/swarm_stats.hpp"
#include "p2p/kad/dht.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"

namespace mirl::metrics {

struct StackSnapshot {
  std::size_t connectedPeers = 0;
  // Open now, by direction and transport (p2p/host/swarm_stats.hpp).
  std::size_t connections[p2p::kConnectionDirections][p2p::kConnectionTransports] = {};
  p2p::SwarmStats swarm;
  std::size_t pendingInbound = 0;
  p2p::Reachability reachability = p2p::Reachability::kUnknown;
  bool dhtServer = false;
  std::size_t routingTablePeers = 0;
  std::uint64_t dhtLookups = 0;
  std::size_t topicPeers = 0;  // peers we can send to that joined the topic
  std::size_t meshPeers = 0;   // the topic's mesh
  p2p::pubsub::RouterStats router;
  p2p::pubsub::ServiceStats service;
};

// The service tasks' counters (service/service_counters.hpp) at one moment.
struct ServiceTotals {
  std::uint64_t announcementsSent = 0;
  std::uint64_t answersSent = 0;
  std::uint64_t announcementsReceived = 0;
  std::uint64_t answersReceived = 0;
  std::uint64_t discoveryConnects = 0;
  std::uint64_t serverRuns = 0;
  std::uint64_t serverFailures = 0;
  std::uint64_t serverMicroseconds = 0;
  std::uint64_t explorerReportsSent = 0;
  std::uint64_t explorerReportsFailed = 0;
};
ServiceTotals readServiceTotals();

struct NodeSnapshot {
  std::string version;
  std::string peerId;       // base58
  std::string nodeAddress;  // as printed at start
  double uptimeSeconds = 0;
  std::optional<StackSnapshot> stack;  // empty when the stack did not answer in time
  ServiceTotals service;
  std::uint64_t peerBytesReceived = 0;  // p2p/net/traffic_counters.hpp
  std::uint64_t peerBytesSent = 0;
  ProcessStats process;
};

// What the stack is waited for per scrape. The visit itself takes
// microseconds; a longer wait means a busy I/O thread, and the scrape then
// goes without the stack's families rather than adding to that queue.
inline constexpr std::chrono::milliseconds kStackReadLimit{2000};

// One post to the I/O thread (through the pubsub facade), waited for at most
// kStackReadLimit. Fails when the node is stopping or the thread is too busy.
p2p::Result<StackSnapshot> readStack(p2p::pubsub::PubsubFacade& pubsub,
                                     std::weak_ptr<p2p::Host> host,
                                     std::weak_ptr<p2p::kad::Dht> dht, const std::string& topic);


// The Prometheus text (kExpositionContentType).
std::string renderMetrics(const NodeSnapshot& snapshot);
// {"peer_id":...,"node_address":...,...} with a final line feed.
std::string renderStatus(const NodeSnapshot& snapshot);

}  // namespace mirl::metrics
