// Hosts with pubsub on 127.0.0.1 for the network tests, driven through the
// facades from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "p2p/pubsub/pubsub_facade.hpp"
#include "support/eventually.hpp"
#include "support/loopback_host_config.hpp"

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

inline std::unique_ptr<HostFacade> startHost() {
  auto host = HostFacade::start(mirl::testing::loopbackHostConfig());
  EXPECT_TRUE(host.ok()) << host.message();
  return host ? std::move(*host) : nullptr;
}

inline std::unique_ptr<Node> startNode(LinkConfig links = {}, RouterConfig router = {}) {
  auto node = std::make_unique<Node>();
  node->host = startHost();
  if (!node->host) return nullptr;
  auto pubsub = PubsubFacade::start(*node->host, router, links);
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

// The service's counters as the I/O thread sees them (zeros if it does not
// answer).
inline ServiceStats serviceStats(Node& node) {
  auto read = node.pubsub->inspect<ServiceStats>(
      [](PubsubService& service) { return service.stats(); });
  return read ? *read : ServiceStats{};
}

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

// Two nodes subscribed to a topic and connected, `dialler` to `listener`,
// each with the other in its mesh of the topic.
struct MeshPair {
  std::unique_ptr<Node> dialler;
  std::unique_ptr<Node> listener;
  std::unique_ptr<TopicSubscription> atDialler;
  std::unique_ptr<TopicSubscription> atListener;
};

inline std::optional<MeshPair> startMeshPair(const std::string& topic, LinkConfig links = {}) {
  MeshPair pair{startNode(links), startNode(links), nullptr, nullptr};
  if (!pair.dialler || !pair.listener) return std::nullopt;
  auto atDialler = pair.dialler->pubsub->subscribe(topic);
  auto atListener = pair.listener->pubsub->subscribe(topic);
  EXPECT_TRUE(atDialler.ok() && atListener.ok());
  if (!atDialler || !atListener) return std::nullopt;
  pair.atDialler = std::move(*atDialler);
  pair.atListener = std::move(*atListener);
  auto connected = pair.dialler->host->connect(pair.listener->id(), {addressOf(*pair.listener->host)});
  EXPECT_TRUE(connected.ok()) << connected.message();
  if (!connected) return std::nullopt;
  Node& dialler = *pair.dialler;
  Node& listener = *pair.listener;
  const bool meshed = eventually([&] {
    return knowsInTopic(dialler, listener.id(), topic) && knowsInTopic(listener, dialler.id(), topic) &&
           meshHas(dialler, listener.id(), topic) && meshHas(listener, dialler.id(), topic);
  });
  EXPECT_TRUE(meshed) << "the two nodes never formed a mesh";
  if (!meshed) return std::nullopt;
  return pair;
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
