// Hosts with pubsub on 127.0.0.1 for the network tests, driven through the
// facades from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host/default_host_config.hpp"
#include <boost/asio/post.hpp>

#include "p2p/pubsub/pubsub_facade.hpp"
#include "support/eventually.hpp"

namespace p2p::pubsub::testing {

using namespace std::chrono_literals;

struct Node {
  std::unique_ptr<HostFacade> host;
  std::unique_ptr<PubsubFacade> pubsub;  // closed before the host

  ~Node() {
    if (pubsub) (void)pubsub->close();
  }
  const PeerId& id() const { return host->peerId(); }
};

inline HostConfig loopbackConfig() {
  HostConfig config = defaultHostConfig();
  auto key = PrivateKey::generateEd25519();
  EXPECT_TRUE(key.ok());
  if (key) config.identity = *key;
  config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  config.timeouts.dial = 10s;
  config.timeouts.upgrade = 5s;
  config.timeouts.identify = 5s;
  config.timeouts.streamNegotiation = 5s;
  return config;
}

inline std::unique_ptr<HostFacade> startHost() {
  auto host = HostFacade::start(loopbackConfig());
  EXPECT_TRUE(host.ok()) << host.message();
  return host ? std::move(*host) : nullptr;
}

inline std::unique_ptr<Node> startNode() {
  auto node = std::make_unique<Node>();
  node->host = startHost();
  if (!node->host) return nullptr;
  auto pubsub = PubsubFacade::start(*node->host);
  EXPECT_TRUE(pubsub.ok()) << pubsub.message();
  if (!pubsub) return nullptr;
  node->pubsub = std::move(*pubsub);
  return node;
}

inline Multiaddr addressOf(HostFacade& host) {
  auto addresses = host.listenAddresses();
  EXPECT_TRUE(addresses.ok() && !addresses->empty());
  return addresses && !addresses->empty() ? addresses->front() : Multiaddr();
}

using mirl::testing::eventually;

// True once `node`'s router knows `peer` as subscribed to `topic` and has a
// stream to it.
inline bool knowsInTopic(Node& node, const PeerId& peer, const std::string& topic) {
  auto known = node.pubsub->inspect<bool>([peer, topic](PubsubService& service) {
    const auto topics = service.router().peerTopics(peer);
    const auto writable = service.writablePeers();
    return std::find(topics.begin(), topics.end(), topic) != topics.end() &&
           std::find(writable.begin(), writable.end(), peer) != writable.end();
  });
  return known.ok() && *known;
}

inline bool meshHas(Node& node, const PeerId& peer, const std::string& topic) {
  auto found = node.pubsub->inspect<bool>([peer, topic](PubsubService& service) {
    const auto mesh = service.router().meshPeers(topic);
    return std::find(mesh.begin(), mesh.end(), peer) != mesh.end();
  });
  return found.ok() && *found;
}

// Holds a host's I/O thread from construction until release() (or the end of
// the scope): the host reads, writes and handles nothing meanwhile.
class HeldIoThread {
 public:
  explicit HeldIoThread(HostFacade& host) {
    std::promise<void> held;
    auto holding = held.get_future();
    boost::asio::post(host.executor(),
                      [held = std::move(held), wait = release_.get_future()]() mutable {
                        held.set_value();
                        wait.wait();
                      });
    holding.wait();
  }
  HeldIoThread(const HeldIoThread&) = delete;
  HeldIoThread& operator=(const HeldIoThread&) = delete;
  ~HeldIoThread() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// True once a message with `text` as its data comes out of `subscription`
// within `limit` (others before it are skipped).
inline bool receives(TopicSubscription& subscription, const std::string& text,
                     std::chrono::milliseconds limit) {
  while (auto message = subscription.next(limit)) {
    if (toString(message->data) == text) return true;
  }
  return false;
}

}  // namespace p2p::pubsub::testing
