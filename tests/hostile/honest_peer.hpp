#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "hostile/attack_bytes.hpp"
#include "network/peer_text.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "support/node_process.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;

// An honest peer of our stack (host and pubsub, in this process) that joins
// after an attack and chats with the node.
class HonestPeer {
 public:
  HonestPeer() : host_(p2p::HostFacade::start(peerHostConfig()).value()) {
    pubsub_ = p2p::pubsub::PubsubFacade::start(*host_).value();
    subscription_ = pubsub_->subscribe(kTopic).value();
  }
  ~HonestPeer() {
    subscription_.reset();
    (void)pubsub_->close();
    pubsub_.reset();
    (void)host_->close();
  }
  std::string shortId() const { return shortPeerIdFromBase58(host_->peerId().toBase58()); }
  p2p::pubsub::PubsubFacade& pubsub() { return *pubsub_; }
  p2p::HostFacade& host() { return *host_; }
  p2p::pubsub::TopicSubscription& subscription() { return *subscription_; }

  bool connect(const std::string& nodeAddress) {
    auto [peer, address] = splitNodeAddress(nodeAddress);
    return host_->connect(peer, {address}).ok();
  }
  // Lines both ways, retried until the mesh carries them.
  bool chatWith(NodeProcess& node, const p2p::PeerId& nodeId, const std::string& tag,
                std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int attempt = 0;; ++attempt) {
      // Checked only between attempts, so a call can overrun `limit` by about one 700 ms wait.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::string line = tag + " from peer " + std::to_string(attempt);
      (void)pubsub_->publish(kTopic, chatData(line));
      if (node.waitForOutput(shortId() + ": " + line + "\n", 700ms)) break;
    }
    // The deadline is shared: if the first direction took 20 s of 30 s, 10 s remain here.
    for (int attempt = 0;; ++attempt) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::string line = tag + " to peer " + std::to_string(attempt);
      node.write(line + "\n");
      const auto until = std::chrono::steady_clock::now() + 700ms;
      while (std::chrono::steady_clock::now() < until) {
        auto message = subscription_->next(100ms);
        // Text and sender must both match; an echo of an earlier attempt or another peer's line is
        // skipped and the wait goes on.
        if (message && chatLine(message->data) == line && message->from == nodeId.bytes()) {
          return true;
        }
      }
    }
  }

 private:
  std::unique_ptr<p2p::HostFacade> host_;
  std::unique_ptr<p2p::pubsub::PubsubFacade> pubsub_;
  std::unique_ptr<p2p::pubsub::TopicSubscription> subscription_;
};

}  // namespace mirl::testing
