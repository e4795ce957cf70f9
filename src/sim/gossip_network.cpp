#include "sim/gossip_network.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "p2p/multiformats/varint.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "sim/seeded_key.hpp"

namespace mirl::sim {

using p2p::Bytes;
using p2p::PeerId;
using p2p::pubsub::Message;
using p2p::pubsub::ReceivedMessage;
using p2p::pubsub::Router;
using p2p::pubsub::Rpc;

namespace {

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Must build the same key as recordDelivery() does in idScratch_: author bytes, then seqno, with
// nothing between.
std::string idText(const Bytes& from, const Bytes& seqno) { return text(from) + text(seqno); }

void add(Traffic& total, const Traffic& part) {
  total.messages += part.messages;
  total.subscriptions += part.subscriptions;
  total.ihave += part.ihave;
  total.iwant += part.iwant;
  total.graft += part.graft;
  total.prune += part.prune;
  total.rpcs += part.rpcs;
}

}  // namespace

namespace {

// A length-delimited protobuf field with a one-byte key.
std::size_t fieldSize(std::size_t payload) { return 1 + p2p::varintSize(payload) + payload; }

// The wire size of one Message inside an RPC, counted rather than encoded:
// most RPCs carry messages, and encoding each only to measure it would cost
// the simulator more than the router's own work.
std::size_t messageFieldSize(const Message& message) {
  std::size_t body = 0;
  const auto optional = [&body](const std::optional<Bytes>& field) {
    if (field) body += fieldSize(field->size());
  };
  optional(message.from);
  optional(message.data);
  optional(message.seqno);
  // The 20-byte kTopic counts 22 bytes: key, one length byte, text. An absent optional field
  // counts nothing, a present but empty one 2.
  for (const auto& topic : message.topics) body += fieldSize(topic.size());
  optional(message.signature);
  optional(message.key);
  // The message is itself a field of the RPC: a 200-byte body needs a two-byte length and counts
  // 203.
  return fieldSize(body);
}

}  // namespace

Traffic measure(const Rpc& rpc) {
  Traffic traffic;
  traffic.rpcs = 1;
  for (const auto& message : rpc.messages) traffic.messages += messageFieldSize(message);
  // Control and subscriptions are small: encoded for real, part by part
  // (each part alone carries its own control header).
  const auto part = [](std::uint64_t& into, const Rpc& only) {
    into += p2p::pubsub::encodeRpc(only).size();
  };
  if (!rpc.subscriptions.empty()) part(traffic.subscriptions, Rpc{rpc.subscriptions, {}, {}});
  const auto& control = rpc.control;
  if (!control.ihave.empty()) part(traffic.ihave, Rpc{{}, {}, {control.ihave, {}, {}, {}}});
  if (!control.iwant.empty()) part(traffic.iwant, Rpc{{}, {}, {{}, control.iwant, {}, {}}});
  if (!control.graft.empty()) part(traffic.graft, Rpc{{}, {}, {{}, {}, control.graft, {}}});
  if (!control.prune.empty()) part(traffic.prune, Rpc{{}, {}, {{}, {}, {}, control.prune}});
  return traffic;
}

// Hands a node's deliveries to the network's bookkeeping.
class GossipNetwork::Sink : public p2p::pubsub::MessageSink {
 public:
  Sink(GossipNetwork* network, NodeIndex node) : network_(network), node_(node) {}
  bool offer(ReceivedMessage message) override {
    network_->recordDelivery(node_, message);
    return true;
  }

 private:
  GossipNetwork* network_;
  NodeIndex node_;
};

GossipNetwork::GossipNetwork(GossipConfig config)
    : config_(config), links_(config.links, config.seed), random_(config.seed) {}

GossipNetwork::~GossipNetwork() = default;

NodeIndex GossipNetwork::addNode() {
  const auto index = static_cast<NodeIndex>(nodes_.size());
  Node& node = nodes_.emplace_back();
  node.router = std::make_unique<Router>(config_.router, seededKey(config_.seed, index), std::uint64_t{1} << 40,
                                         mix(config_.seed ^ index));
  node.started = now();
  // Captures the index, not the Node: nodes_ may reallocate when a later node is added.
  node.router->setMessageCheck(
      [this, index](const Message& message, p2p::pubsub::AuthorKeys& keys) {
        return check(index, message, keys);
      });
  byPeer_[node.router->localPeer()] = index;
  (void)node.router->subscribe(kTopic, std::make_shared<Sink>(this, index), now());
  // Real nodes start at unrelated moments, so their heartbeats do not line up.
  const Duration phase(std::uniform_int_distribution<Duration::rep>(
      0, config_.router.heartbeatInterval.count() * 1000000 - 1)(random_));
  // The phase stays below one interval: for 1000 ms it is drawn from 0 to 999,999,999 ns and added
  // to the initial delay.
  startHeartbeat(index, std::chrono::duration_cast<Duration>(config_.router.heartbeatInitialDelay) +
                            phase);
  flush(index);
  return index;
}

// Each beat schedules the next, so a node has one chain of them; once the node is gone, the
// pending beat returns early and the chain ends.
void GossipNetwork::startHeartbeat(NodeIndex node, Duration first) {
  queue_.after(first, [this, node] {
    if (!nodes_[node].alive) return;
    nodes_[node].router->heartbeat(now());
    flush(node);
    startHeartbeat(node, config_.router.heartbeatInterval);
  });
}

std::optional<NodeIndex> GossipNetwork::indexOf(const PeerId& peer) const {
  auto found = byPeer_.find(peer);
  if (found == byPeer_.end()) return std::nullopt;
  return found->second;
}

std::vector<NodeIndex> GossipNetwork::aliveNodes() const {
  std::vector<NodeIndex> out;
  for (NodeIndex i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].alive) out.push_back(i);
  }
  return out;
}

void GossipNetwork::connect(NodeIndex dialer, NodeIndex listener, Duration delay) {
  if (delay <= Duration::zero()) {
    open(dialer, listener);
    return;
  }
  queue_.after(delay, [this, dialer, listener] { open(dialer, listener); });
}

void GossipNetwork::connectRandom(NodeIndex node, std::size_t count, bool withDialTime) {
  const auto candidates = aliveNodes();
  if (candidates.size() <= 1) return;
  std::size_t made = 0;
  // The cap on draws ends the loop when few or no unconnected peers remain: a count of 6 allows at
  // most 120 draws, so fewer dials than asked for may start.
  for (std::size_t attempt = 0; made < count && attempt < count * 20; ++attempt) {
    const NodeIndex peer = candidates[std::uniform_int_distribution<std::size_t>(
        0, candidates.size() - 1)(random_)];
    if (peer == node || connected(node, peer)) continue;
    const Duration delay = withDialTime ? dialTime(node, peer) : Duration::zero();
    connect(node, peer, delay);  // a second dial to the same peer is refused at open()
    ++made;
  }
}

void GossipNetwork::open(NodeIndex dialer, NodeIndex listener) {
  if (dialer == listener || !nodes_[dialer].alive || !nodes_[listener].alive) return;
  if (connected(dialer, listener)) return;
  if (sideOf_ && sideOf_(dialer) != sideOf_(listener)) return;
  const std::uint64_t connection = nextConnection_++;
  // Both ends store the same number, which arrive() compares. The entries must be in place before
  // the flushes below, which skip peers without a connection.
  nodes_[dialer].connections[listener] = {connection, true};
  nodes_[listener].connections[dialer] = {connection, false};
  // Both ends open their pubsub stream on the new connection.
  nodes_[dialer].router->addPeer(nodes_[listener].router->localPeer(),
                                 p2p::pubsub::PeerProtocol::kGossipsubV11, true);
  nodes_[listener].router->addPeer(nodes_[dialer].router->localPeer(),
                                   p2p::pubsub::PeerProtocol::kGossipsubV11, false);
  flush(dialer);
  flush(listener);
}

void GossipNetwork::disconnect(NodeIndex a, NodeIndex b) {
  if (!nodes_[a].connections.erase(b)) return;
  nodes_[b].connections.erase(a);
  links_.forget(a, b);
  if (nodes_[a].alive) nodes_[a].router->removePeer(nodes_[b].router->localPeer());
  if (nodes_[b].alive) nodes_[b].router->removePeer(nodes_[a].router->localPeer());
}

void GossipNetwork::removeNode(NodeIndex node) {
  if (!nodes_[node].alive) return;
  std::vector<NodeIndex> peers;
  // Copied first, because disconnect() erases from the map being walked. The node counts as alive
  // until the loop is over, so its own router is told of each closed connection too.
  for (const auto& [peer, connection] : nodes_[node].connections) peers.push_back(peer);
  std::sort(peers.begin(), peers.end());  // the same order on every run
  for (NodeIndex peer : peers) disconnect(node, peer);
  nodes_[node].alive = false;
  nodes_[node].stopped = now();
}

void GossipNetwork::setSilent(NodeIndex node, bool silent) { nodes_[node].silent = silent; }

void GossipNetwork::partition(std::function<int(NodeIndex)> sideOf) {
  sideOf_ = std::move(sideOf);
  for (NodeIndex a = 0; a < nodes_.size(); ++a) {
    // Collected before closing, because disconnect() erases from the map being walked. It takes
    // the connection out of both ends' maps, so each cut pair is recorded once, when the loop
    // reaches its lower index.
    std::vector<NodeIndex> across;
    for (const auto& [b, connection] : nodes_[a].connections) {
      if (sideOf_(a) != sideOf_(b)) across.push_back(b);
    }
    std::sort(across.begin(), across.end());
    for (NodeIndex b : across) {
        if (b < a) continue;
      // Redialled on heal() by the side that dialled (the router keeps
      // outbound peers apart).
      if (nodes_[a].connections.at(b).outbound) {
        cut_.push_back({a, b});
      } else {
        cut_.push_back({b, a});
      }
      // Last, since the outbound flag above is read from the entry this erases.
      disconnect(a, b);
    }
  }
}

void GossipNetwork::heal() {
  // Cleared first, or open() would refuse the pairs. They reopen at once, with no dial time,
  // except those with an end that is gone.
  sideOf_ = nullptr;
  for (const auto& [a, b] : std::exchange(cut_, {})) open(a, b);
}

void GossipNetwork::charge(NodeIndex node, Duration work) {
  Node& state = nodes_[node];
  // Work starts when the CPU is free, or now if it is idle: with cpuFree at 10 ms, 2 ms of work
  // charged at 7 ms ends at 12 ms, charged at 15 ms it ends at 17 ms.
  state.cpuFree = std::max(state.cpuFree, now()) + work;
}

std::size_t GossipNetwork::publish(NodeIndex node, Bytes data) {
  Node& state = nodes_[node];
  // The ID the router will give the message: author and next seqno.
  const Bytes seqno = p2p::pubsub::encodeSeqno(state.router->lastSeqno() + 1);
  const std::size_t index = messages_.size();
  // Recorded before the router publishes, because the author's own delivery comes back through
  // recordDelivery() inside that call and must find the entry.
  messages_.push_back({node, now(), {}});
  messageIndex_[idText(state.router->localPeer().bytes(), seqno)] = index;
  charge(node, config_.signCost);
  if (!state.router->publish(kTopic, std::move(data), now())) std::abort();
  flush(node);
  return index;
}

void GossipNetwork::flush(NodeIndex node) {
  Node& state = nodes_[node];
  const Time leaves = std::max(state.cpuFree, now());
  for (auto& outgoing : state.router->takeOutgoing()) {
    auto to = byPeer_.find(outgoing.peer);
    if (to == byPeer_.end()) continue;
    auto connection = state.connections.find(to->second);
    if (connection == state.connections.end()) continue;
    Rpc rpc = outgoing.flatten();
    if (state.silent) rpc.messages.clear();
    if (rpc.empty()) continue;
    const Traffic traffic = measure(rpc);
    add(state.sent, traffic);
    Time at = links_.arrival(node, to->second, traffic.total(), leaves);
    if (config_.processingJitter > Duration::zero()) {
      at += Duration(std::uniform_int_distribution<Duration::rep>(
          0, config_.processingJitter.count())(random_));
    }
    queue_.at(at, [this, node, target = to->second, id = connection->second.id,
                   carried = std::move(rpc), traffic] {
      add(nodes_[target].received, traffic);
      arrive(node, target, id, carried);
    });
  }
}

void GossipNetwork::arrive(NodeIndex from, NodeIndex to, std::uint64_t connection,
                           const Rpc& rpc) {
  Node& state = nodes_[to];
  auto open = state.connections.find(from);
  if (!state.alive || open == state.connections.end() || open->second.id != connection) {
    ++droppedRpcs_;
    return;
  }
  const std::uint64_t before = state.verifications;
  state.router->handleRpc(nodes_[from].router->localPeer(), rpc, now());
  // check() runs inside handleRpc() and raises the counter, so the difference is the number of
  // checks this RPC caused: 3 at 80 us charge 240 us, before flush() picks the departure time.
  charge(to, config_.verifyCost * static_cast<Duration::rep>(state.verifications - before));
  flush(to);
}

p2p::Status GossipNetwork::check(NodeIndex node, const Message& message,
                                 p2p::pubsub::AuthorKeys& keys) {
  ++nodes_[node].verifications;
  // The same message checked before passes or fails as it did then; any
  // other (a different message under a copied signature) is verified.
  const std::string_view signature =
      message.signature ? p2p::asKey(*message.signature) : std::string_view();
  auto found = checked_.find(signature);
  // The whole message is compared, not just its signature. The first message seen under a
  // signature keeps the entry, so a different one is verified each time it comes.
  if (found != checked_.end() && found->second.first == message) return found->second.second;
  ++realVerifications_;
  p2p::Status outcome = p2p::pubsub::verifyMessage(message, keys);
  if (found == checked_.end()) checked_.emplace(std::string(signature), std::pair{message, outcome});
  return outcome;
}

void GossipNetwork::recordDelivery(NodeIndex node, const ReceivedMessage& message) {
  if (hook_) hook_(node, message);
  idScratch_.assign(message.from.begin(), message.from.end());
  idScratch_.append(message.seqno.begin(), message.seqno.end());
  auto found = messageIndex_.find(idScratch_);
  if (found == messageIndex_.end()) return;
  TrackedMessage& tracked = messages_[found->second];
  // Nodes may have joined since the vector was last sized; the entries added for them start at -1,
  // not delivered.
  if (tracked.deliveries.size() < nodes_.size()) tracked.deliveries.resize(nodes_.size());
  Delivery& delivery = tracked.deliveries[node];
  if (delivery.latencyMs >= 0) return;
  delivery.latencyMs = static_cast<float>(millis(now() - tracked.published));
  const auto sender = byPeer_.find(message.receivedFrom);
  if (sender != byPeer_.end() && sender->second != node &&
      sender->second < tracked.deliveries.size()) {
    // One more than the sender's own count: 0 at the publisher, 1 at a peer it sent to, 2 at the
    // next.
    delivery.hops = static_cast<std::uint16_t>(tracked.deliveries[sender->second].hops + 1);
  }
}

}  // namespace mirl::sim
