// Simulated nodes, each running our pubsub Router, joined by simulated
// links on one virtual clock. The network feeds every router what a real
// node's pubsub service would (peers coming and going, RPCs as they
// arrive, heartbeats every second from 100 ms after its start) and carries
// what it sends; it measures deliveries (time, hops), duplicates, the bytes
// of each kind of RPC part and the signature checks.
//
// A node's work is modelled, not timed: each signature check costs
// `verifyCost` and each signature `signCost` of that node's one CPU, and
// what it sends leaves once its CPU is free. Each distinct message is
// verified for real once for the whole network; the other checks are
// counted and charged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/common/string_keyed.hpp"
#include "p2p/pubsub/router.hpp"
#include "sim/event_queue.hpp"
#include "sim/link_model.hpp"

namespace mirl::sim {

inline constexpr const char* kTopic = "mirl-p2p-node-pubsub";

// Bytes a node sent, by part of the RPC.
struct Traffic {
  std::uint64_t messages = 0;  // the message fields
  std::uint64_t subscriptions = 0;
  std::uint64_t ihave = 0;
  std::uint64_t iwant = 0;
  std::uint64_t graft = 0;
  std::uint64_t prune = 0;
  std::uint64_t rpcs = 0;  // count
  std::uint64_t control() const { return ihave + iwant + graft + prune; }
  std::uint64_t total() const { return messages + subscriptions + control(); }
};

struct GossipConfig {
  p2p::pubsub::RouterConfig router;
  LinkModel links;
  std::uint64_t seed = 1;
  // A connection is usable for pubsub this many round trips after the dial
  // starts (TCP, secio, the muxer, the pubsub stream).
  double dialRtts = 4;
  // Each arriving RPC waits a further uniform 0..processingJitter before
  // the router sees it: a node's thread waiting for a core. 0 on a network
  // of machines of their own; loopback runs of many nodes on two shared
  // cores need it. (The jitter may reorder RPCs on a link.)
  Duration processingJitter = Duration::zero();
  Duration verifyCost = std::chrono::microseconds(80);
  Duration signCost = std::chrono::microseconds(30);
};

struct Delivery {
  float latencyMs = -1;  // < 0: not delivered
  std::uint16_t hops = 0;
};

// One message followed through the network.
struct TrackedMessage {
  NodeIndex publisher = 0;
  Time published{};
  std::vector<Delivery> deliveries;  // by node
};

class GossipNetwork {
 public:
  explicit GossipNetwork(GossipConfig config);
  ~GossipNetwork();
  GossipNetwork(const GossipNetwork&) = delete;
  GossipNetwork& operator=(const GossipNetwork&) = delete;

  // A node starts now and subscribes to the topic.
  NodeIndex addNode();
  // `dialer` connects to `listener`; usable after `delay`. Nothing happens
  // if either is gone by then, they are already connected, or a partition
  // lies between them.
  void connect(NodeIndex dialer, NodeIndex listener, Duration delay = Duration::zero());
  // Dials to `count` distinct random nodes that are up (the dial time of
  // the config when `withDialTime`).
  void connectRandom(NodeIndex node, std::size_t count, bool withDialTime);
  void disconnect(NodeIndex a, NodeIndex b);
  // The node stops: its connections close (its peers notice at once).
  void removeNode(NodeIndex node);
  // The node stays subscribed but forwards no message (nor answers IWANT).
  void setSilent(NodeIndex node, bool silent);

  // Splits the network: connections between nodes of different sides close
  // and none are made until heal(), which dials them again.
  void partition(std::function<int(NodeIndex)> sideOf);
  void heal();

  // Publishes `data` from `node`; the message is tracked.
  std::size_t publish(NodeIndex node, p2p::Bytes data);
  // Called for every first delivery of a message to a node (the author's
  // own included) with its data: the way a scenario reacts to messages. It
  // runs inside the router's call, so it must only schedule its reaction
  // (queue().after(...)), never call into the network.
  using DeliveryHook = std::function<void(NodeIndex node, const p2p::pubsub::ReceivedMessage&)>;
  void onDelivery(DeliveryHook hook) { hook_ = std::move(hook); }

  EventQueue& queue() { return queue_; }
  Time now() const { return queue_.now(); }
  std::mt19937_64& random() { return random_; }

  std::size_t size() const { return nodes_.size(); }
  bool alive(NodeIndex node) const { return nodes_[node].alive; }
  bool silent(NodeIndex node) const { return nodes_[node].silent; }
  Time startedAt(NodeIndex node) const { return nodes_[node].started; }
  Time stoppedAt(NodeIndex node) const { return nodes_[node].stopped; }
  std::vector<NodeIndex> aliveNodes() const;
  const p2p::pubsub::Router& router(NodeIndex node) const { return *nodes_[node].router; }
  std::size_t connectionCount(NodeIndex node) const { return nodes_[node].connections.size(); }
  bool connected(NodeIndex a, NodeIndex b) const { return nodes_[a].connections.contains(b); }
  const Traffic& sent(NodeIndex node) const { return nodes_[node].sent; }
  const Traffic& received(NodeIndex node) const { return nodes_[node].received; }
  std::uint64_t verifications(NodeIndex node) const { return nodes_[node].verifications; }
  std::uint64_t realVerifications() const { return realVerifications_; }
  // RPCs lost because their connection closed while they were under way.
  std::uint64_t droppedRpcs() const { return droppedRpcs_; }
  const std::vector<TrackedMessage>& messages() const { return messages_; }
  const GossipConfig& config() const { return config_; }
  std::optional<NodeIndex> indexOf(const p2p::PeerId& peer) const;
  // How long a dial from a to b takes until pubsub can use the connection.
  Duration dialTime(NodeIndex a, NodeIndex b) const {
    return std::chrono::duration_cast<Duration>(links_.rtt(a, b) * config_.dialRtts);
  }

 private:
  struct Connection {
    std::uint64_t id = 0;
    bool outbound = false;  // this node dialled
  };
  struct Node {
    std::unique_ptr<p2p::pubsub::Router> router;
    bool alive = true;
    bool silent = false;
    Time started{};
    Time stopped = Time::max();
    std::unordered_map<NodeIndex, Connection> connections;  // by peer
    Time cpuFree{};  // its CPU is busy until then
    Traffic sent;
    Traffic received;
    std::uint64_t verifications = 0;
  };
  class Sink;

  void startHeartbeat(NodeIndex node, Duration first);
  void open(NodeIndex dialer, NodeIndex listener);
  void flush(NodeIndex node);
  void arrive(NodeIndex from, NodeIndex to, std::uint64_t connection, const p2p::pubsub::Rpc& rpc);
  void recordDelivery(NodeIndex node, const p2p::pubsub::ReceivedMessage& message);
  p2p::Status check(NodeIndex node, const p2p::pubsub::Message& message,
                    p2p::pubsub::AuthorKeys& keys);
  void charge(NodeIndex node, Duration work);

  GossipConfig config_;
  EventQueue queue_;
  Links links_;
  std::mt19937_64 random_;
  std::vector<Node> nodes_;
  std::unordered_map<p2p::PeerId, NodeIndex> byPeer_;
  std::uint64_t nextConnection_ = 1;
  std::function<int(NodeIndex)> sideOf_;
  std::vector<std::pair<NodeIndex, NodeIndex>> cut_;  // dialer, listener
  std::vector<TrackedMessage> messages_;
  p2p::StringKeyMap<std::size_t> messageIndex_;  // message ID -> messages_
  std::string idScratch_;                        // the ID looked up, built in place
  // Signature -> the message it came with and the outcome of its check.
  p2p::StringKeyMap<std::pair<p2p::pubsub::Message, p2p::Status>> checked_;
  std::uint64_t realVerifications_ = 0;
  std::uint64_t droppedRpcs_ = 0;
  DeliveryHook hook_;
};

// Bytes of an RPC on the wire, by part. The parts' sum may exceed
// encodeRpc(rpc).size() by the few bytes of control headers counted per part.
Traffic measure(const p2p::pubsub::Rpc& rpc);

}  // namespace mirl::sim
