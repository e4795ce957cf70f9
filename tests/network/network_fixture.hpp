// Two real nodes in this process (host + pubsub on 127.0.0.1, joined to the
// topic) and a main log that the test can read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/host_assembly.hpp"
#include "network/pubsub.hpp"
#include "support/main_log_capture.hpp"

namespace mirl::testing {

// Closed when it ends.
struct TestNode {
  // Members are destroyed in reverse order, so the host, on which the others were started, goes
  // last.
  std::unique_ptr<p2p::HostFacade> host;
  std::unique_ptr<PubsubFacade> ps;
  std::unique_ptr<TopicSubscription> sub;
  std::shared_ptr<p2p::kad::Dht> dht;  // only when started withDht

  TestNode() = default;
  // A move leaves the source's pointers null, so the destructor of the emptied node finds nothing
  // to close.
  TestNode(TestNode&&) = default;
  TestNode& operator=(TestNode&&) = default;
  ~TestNode() { close(); }

  // Builds the node from the bottom up: host, pubsub on it, topic subscription, then the DHT if
  // wanted. Port 0 lets the system pick a free port, so several nodes can run side by side. EXPECT
  // is used because ASSERT works only in functions that return void.
  static TestNode start(bool withDht = false) {
    TestNode node;
    auto key = p2p::PrivateKey::generateEd25519();
    EXPECT_TRUE(key.ok());
    auto config = nodeHostConfig(*key, 0);
    EXPECT_TRUE(config.ok()) << config.message();
    auto host = p2p::HostFacade::start(std::move(*config));
    EXPECT_TRUE(host.ok()) << host.message();
    node.host = std::move(*host);
    auto ps = PubsubFacade::start(*node.host);
    EXPECT_TRUE(ps.ok()) << ps.message();
    node.ps = std::move(*ps);
    auto sub = node.ps->subscribe(std::string(kTopicName));
    EXPECT_TRUE(sub.ok()) << sub.message();
    node.sub = std::move(*sub);
    if (withDht) {
      auto dht = newDHT(*node.host);
      EXPECT_TRUE(dht.ok()) << dht.message();
      if (dht) node.dht = *dht;
    }
    return node;
  }

  // "/ip4/127.0.0.1/tcp/<port>/p2p/<id>"
  std::string loopbackAddress() const {
    auto listening = host->listenAddresses();
    EXPECT_TRUE(listening.ok());
    auto port = findActualPort(*listening);
    EXPECT_TRUE(port.has_value());
    return "/ip4/127.0.0.1/tcp/" + port.value_or("0") + "/p2p/" + host->peerId().toBase58();
  }

  // Stands in for AutoNAT: the host's reachability event reaches the DHT,
  // which serves while public.
  void setReachability(p2p::Reachability reachability) {
    // Needs a node started with the DHT, as the pointer is used unchecked. The lambda holds its
    // own shared pointer, which keeps the DHT alive while the task runs.
    auto done = host->run<bool>(
        [dht = dht, reachability](std::shared_ptr<p2p::Host> h) -> p2p::Task<p2p::Result<bool>> {
          h->setReachability(reachability);
          co_return dht->isServer();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(done.ok()) << done.message();
  }

  // Takes the node down in reverse order of start. The DHT is stopped through the host's run(), so
  // that must happen while the host is still open.
  void close() {
    if (dht && host) {
      (void)host->run<bool>(
          [dht = dht](std::shared_ptr<p2p::Host>) -> p2p::Task<p2p::Result<bool>> {
            dht->stop();
            co_return true;
          },
          std::chrono::seconds(10));
      // With the pointer cleared, a later close(), such as the destructor's, does not stop the DHT
      // again.
      dht.reset();
    }
    if (sub) sub->cancel();
    if (ps) (void)ps->close();
    if (host) (void)host->close();
  }
};

}  // namespace mirl::testing
