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
#include "startup/logger.hpp"

namespace mirl::testing {

// Keeps every main-log line for the test to look at.
class CapturedLog : public LogOutput {
 public:
  p2p::Status write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<CapturedLog> captureMainLog(LogLevel level) {
  auto captured = std::make_shared<CapturedLog>();
  logger.setOutput(captured);
  logger.setLevel(level);
  return captured;
}

struct TestNode {
  std::unique_ptr<p2p::HostFacade> host;
  std::unique_ptr<PubsubFacade> ps;
  std::unique_ptr<TopicSubscription> sub;

  static TestNode start() {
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

  void close() {
    if (sub) sub->cancel();
    if (ps) (void)ps->close();
    if (host) (void)host->close();
  }
};

}  // namespace mirl::testing
