// Simulated DHT servers, each with our RoutingTable, and lookups run by our
// Lookup state machine the way the DHT drives it when it looks for a peer:
// seeds from the table's closest peers, the queries next() names sent at
// once, a peer that answers offered to the table, one that fails removed,
// and the lookup ends when an answer names the target, when finished(), or
// when nothing is in flight.
//
// Tables start as a settled network's refreshes leave them: every bucket
// holds up to k peers drawn at random from the part of the key space it
// covers. A node is connected to the peers of its own table (the node keeps
// its connections); a query to any other peer dials first. A node that is
// gone without notice lets every query to it run to the request timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/lookup.hpp"
#include "p2p/kad/routing_table.hpp"
#include "sim/event_queue.hpp"
#include "sim/link_model.hpp"

namespace mirl::sim {

struct DhtConfig {
  p2p::kad::Config kad;
  LinkModel links;
  std::uint64_t seed = 1;
  // Round trips for a dial (TCP, secio, the muxer) and for one request on a
  // new stream (protocol negotiation, then request and answer).
  double dialRtts = 3;
  double requestRtts = 2;
};

struct LookupOutcome {
  bool found = false;
  double latencyMs = 0;
  std::size_t rounds = 0;   // request waves
  std::size_t queried = 0;  // requests sent
  std::size_t failed = 0;   // of which to nodes that are gone (never answered)
  std::size_t dials = 0;    // of which to peers not yet connected
};

class DhtNetwork {
 public:
  DhtNetwork(DhtConfig config, std::size_t nodes);

  std::size_t size() const { return nodes_.size(); }
  // Nodes go away without telling anyone.
  void removeWithoutNotice(NodeIndex node) { nodes_[node].alive = false; }
  bool alive(NodeIndex node) const { return nodes_[node].alive; }
  const p2p::PeerId& peer(NodeIndex node) const { return nodes_[node].peer; }
  const p2p::kad::RoutingTable& table(NodeIndex node) const { return nodes_[node].table; }

  // Starts a lookup of `target`'s peer ID from `from`; `done` runs when it ends.
  void findPeer(NodeIndex from, NodeIndex target, std::function<void(LookupOutcome)> done);
  EventQueue& queue() { return queue_; }
  std::mt19937_64& random() { return random_; }

 private:
  struct Node {
    p2p::PeerId peer;
    p2p::kad::Key key;
    p2p::kad::RoutingTable table;
    bool alive = true;
    std::unordered_set<NodeIndex> connected;
  };
  struct Run;

  void fillTables();
  void pump(const std::shared_ptr<Run>& run);
  void query(const std::shared_ptr<Run>& run, NodeIndex peer);
  void finish(const std::shared_ptr<Run>& run);

  DhtConfig config_;
  EventQueue queue_;
  Links links_;
  std::mt19937_64 random_;
  std::vector<Node> nodes_;
  std::unordered_map<p2p::PeerId, NodeIndex> byPeer_;
};

}  // namespace mirl::sim
