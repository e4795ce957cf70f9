// A router under test ("us") with helpers to add peers in topics.
#pragma once

#include <algorithm>
#include <memory>

#include "pubsub_test_support.hpp"

namespace p2p::pubsub::testing {

// Drives one router through a simulated clock. SetUp builds a default router before each test, the
// add helpers join peers to a topic, and the receive helpers inject RPCs as if from those peers.
// Calls that take a time get now_, which only heartbeatAt moves, so nothing here depends on real
// time.
class RouterFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSeqnoStart = 1'700'000'000'000'000'000ull;

  // Calling this again inside a test replaces the router, dropping its peers and subscriptions, so
  // do it before adding any. The key, clock and starting sequence number carry over, and the
  // default seed is fixed.
  void start(RouterConfig config = {}, std::uint64_t seed = 42) {
    router_ = std::make_unique<Router>(config, self_.key, kSeqnoStart, seed);
  }
  void SetUp() override { start(); }

  Router& router() { return *router_; }

  // Peers we can send to, subscribed to `topic`; their RPCs are cleared.
  std::vector<TestPeer> addTopicPeers(std::size_t count, const std::string& topic,
                                      PeerProtocol protocol = PeerProtocol::kGossipsubV11,
                                      bool outbound = false) {
    auto peers = makePeers(count);
    for (const auto& peer : peers) {
      router_->addPeer(peer.id, protocol, outbound);
      router_->handleRpc(peer.id, Rpc{{{true, topic}}, {}, {}}, now_);
    }
    // Discards whatever joining triggered, so a later outgoingByPeer shows only the traffic caused
    // by the test's own steps.
    router_->takeOutgoing();
    return peers;
  }

  // As addTopicPeers, but hands back what the router sent them meanwhile.
  struct JoinedPeers {
    std::vector<TestPeer> peers;
    std::map<PeerId, Rpc> sent;
  };
  JoinedPeers addTopicPeersKeepingRpcs(std::size_t count, const std::string& topic,
                                       PeerProtocol protocol = PeerProtocol::kGossipsubV11) {
    JoinedPeers joined{makePeers(count), {}};
    for (const auto& peer : joined.peers) {
      router_->addPeer(peer.id, protocol, false, now_);
      router_->handleRpc(peer.id, Rpc{{{true, topic}}, {}, {}}, now_);
    }
    // Collected once after the last peer has joined, so each entry holds everything queued for
    // that peer during the whole loop.
    joined.sent = outgoingByPeer(*router_);
    return joined;
  }

  // The returned sink is the one handed to the router, so the test drains it to see deliveries.
  std::shared_ptr<InboxSink> subscribe(const std::string& topic, std::size_t capacity = 32) {
    auto sink = std::make_shared<InboxSink>(capacity);
    auto id = router_->subscribe(topic, sink, now_);
    EXPECT_TRUE(id.ok()) << id.message();
    return sink;
  }

  // The sender is the peer passing the RPC on, which need not be the author who signed the
  // messages inside.
  void receive(const TestPeer& from, Rpc rpc) { router_->handleRpc(from.id, rpc, now_); }
  void receiveMessage(const TestPeer& from, const Message& message) {
    receive(from, Rpc{{}, {message}, {}});
  }
  void control(const TestPeer& from, ControlMessage control) {
    receive(from, Rpc{{}, {}, std::move(control)});
  }

  // The offset counts from the fixed origin, not from the previous heartbeat: 1000ms then 2000ms
  // advances one second. Later receives and subscribes use the new time.
  void heartbeatAt(std::chrono::milliseconds offset) {
    now_ = at(offset);
    router_->heartbeat(now_);
  }

  bool inMesh(const std::string& topic, const PeerId& peer) {
    auto mesh = router_->meshPeers(topic);
    return std::find(mesh.begin(), mesh.end(), peer) != mesh.end();
  }

  // Counts mesh ids that belong to the given peers: mesh {A, B, C} with outbound {B, D} gives 1.
  std::size_t outboundIn(const std::vector<PeerId>& mesh, const std::vector<TestPeer>& outbound) {
    return static_cast<std::size_t>(std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& id) {
      return std::any_of(outbound.begin(), outbound.end(),
                         [&](const TestPeer& peer) { return peer.id == id; });
    }));
  }

  TestPeer self_ = makePeer();
  Time now_ = at(0ms);
  std::unique_ptr<Router> router_;
};

}  // namespace p2p::pubsub::testing
