// Real hosts with pubsub on 127.0.0.1, joined on the node topic, and a small
// stand-in for the dispatcher that feeds decoded Requests of other nodes to
// a callback on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "network/pubsub.hpp"
#include "p2p/pubsub/pubsub_network_support.hpp"
#include "schema/codec.hpp"

namespace mirl::testing {

using p2p::pubsub::testing::Node;

struct TopicNode {
  std::unique_ptr<Node> node;
  std::unique_ptr<TopicSubscription> sub;
  std::jthread reader;  // stopped and joined first

  ~TopicNode() {
    reader.request_stop();
    if (reader.joinable()) reader.join();
    if (sub) sub->cancel();
  }
  HostFacade& host() { return *node->host; }
  PubsubFacade& ps() { return *node->pubsub; }

  // Hands every decodable Request that another node published to `handle`.
  void dispatch(std::function<void(const p2p::Bytes& from, const Request&)> handle) {
    reader = std::jthread([this, handle = std::move(handle)](std::stop_token stop) {
      const auto& self = node->id().bytes();
      while (!stop.stop_requested()) {
        auto message = sub->next(stop);
        if (!message) continue;
        if (message->from == self) continue;
        auto request = decodeRequest(message->data);
        if (request) handle(message->from, *request);
      }
    });
  }
};

inline std::unique_ptr<TopicNode> startTopicNode() {
  auto topicNode = std::make_unique<TopicNode>();
  topicNode->node = p2p::pubsub::testing::startNode();
  if (!topicNode->node) return nullptr;
  auto sub = topicNode->ps().subscribe(std::string(kTopicName));
  EXPECT_TRUE(sub.ok()) << sub.message();
  if (!sub) return nullptr;
  topicNode->sub = std::move(*sub);
  return topicNode;
}

// Connects a to b and waits until each knows the other in the topic.
inline bool joinTopic(TopicNode& a, TopicNode& b) {
  using p2p::pubsub::testing::addressOf;
  using p2p::pubsub::testing::eventually;
  using p2p::pubsub::testing::knowsInTopic;
  if (!a.host().connect(b.node->id(), {addressOf(b.host())}).ok()) return false;
  const std::string topic(kTopicName);
  return eventually([&] {
    return knowsInTopic(*a.node, b.node->id(), topic) && knowsInTopic(*b.node, a.node->id(), topic);
  });
}

}  // namespace mirl::testing
