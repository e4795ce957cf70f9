// Keys, peers, signed messages and outgoing-RPC views for the router tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/pubsub/bounded_inbox.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/router.hpp"

namespace p2p::pubsub::testing {

using namespace std::chrono_literals;

// Helpers for the router tests: they make peers with fresh Ed25519 keys, sign messages in their
// name, collect what a subscription receives, and turn the router's queued output into plain RPCs
// that can be searched for messages, GRAFTs and PRUNEs. outgoingByPeer() reads through
// takeOutgoing(), which empties the queue, so a test calls it once per step and keeps the map.
struct TestPeer {
  PrivateKey key;
  PeerId id;
};

inline TestPeer makePeer() {
  auto key = PrivateKey::generateEd25519();
  EXPECT_TRUE(key.ok()) << key.message();
  return TestPeer{*key, PeerId::fromPublicKey(key->publicKey())};
}

inline std::vector<TestPeer> makePeers(std::size_t count) {
  std::vector<TestPeer> peers;
  for (std::size_t i = 0; i < count; ++i) peers.push_back(makePeer());
  return peers;
}

// A fixed origin, so tests speak in offsets from it.
inline Time at(std::chrono::milliseconds offset) {
  // The hour between the clock's epoch and the origin leaves room for offsets down to minus one
  // hour.
  return Time{} + std::chrono::hours(1) + offset;
}

inline Message signedBy(const TestPeer& author, const std::string& topic, const std::string& data,
                        std::uint64_t seqno) {
  auto message = signMessage(author.key, author.id, toBytes(data), seqno, {topic});
  EXPECT_TRUE(message.ok()) << message.message();
  // EXPECT does not stop the test, so a failed signing returns an empty Message rather than
  // dereferencing a missing one.
  return message ? *message : Message{};
}

// A subscription queue the router fills, read back synchronously.
class InboxSink : public MessageSink {
 public:
  explicit InboxSink(std::size_t capacity = 32,
                     std::size_t maxBytes = std::numeric_limits<std::size_t>::max())
      : inbox_(capacity, maxBytes) {}
  bool offer(ReceivedMessage message) override { return inbox_.offer(std::move(message)); }
  BoundedInbox& inbox() { return inbox_; }

  std::vector<ReceivedMessage> drain() {
    // Ends at the first empty take(), so an empty inbox gives an empty vector.
    std::vector<ReceivedMessage> out;
    while (auto item = inbox_.take()) out.push_back(std::move(*item));
    return out;
  }

 private:
  BoundedInbox inbox_;
};

// takeOutgoing() keyed by peer (one RPC per peer at most).
inline std::map<PeerId, Rpc> outgoingByPeer(Router& router) {
  std::map<PeerId, Rpc> out;
  for (auto& entry : router.takeOutgoing()) {
    EXPECT_FALSE(out.contains(entry.peer)) << "two RPCs for one peer";
    out[entry.peer] = entry.flatten();
  }
  return out;
}

inline std::size_t messagesTo(std::map<PeerId, Rpc>& sent, const PeerId& peer) {
  // Looks before indexing, because sent[peer] alone would insert an empty RPC for a peer that got
  // none.
  return sent.contains(peer) ? sent[peer].messages.size() : 0;
}

inline bool hasGraft(const Rpc& rpc, const std::string& topic) {
  for (const auto& graft : rpc.control.graft) {
    if (graft.topic == topic) return true;
  }
  return false;
}

// The result points into rpc and is valid only as long as that RPC is; null means no PRUNE for the
// topic.
inline const ControlPrune* findPrune(const Rpc& rpc, const std::string& topic) {
  for (const auto& prune : rpc.control.prune) {
    if (prune.topic == topic) return &prune;
  }
  return nullptr;
}

inline RouterConfig defaultConfig() {
  return RouterConfig{};
}

}  // namespace p2p::pubsub::testing
