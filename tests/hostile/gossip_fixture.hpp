// A node process of ours under attack by a small hostile peer built on our
// stack, with honest peers around it, and the checks every attack ends with:
// the node is still up, the honest peer connected before the attack and one
// connecting after it still chat with it, its resident memory grew less than
// a stated bound, its descriptors are back to their baseline once the
// attacker left, and the log lines that name the attacker are counted.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "network/peer_text.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "p2p/pubsub/rpc_stream.hpp"
#include "schema/codec.hpp"
#include "service/chat_network.hpp"
#include "support/eventually.hpp"
#include "support/process_stats.hpp"
#include "support/scoped_env.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;

inline const std::string kTopic = "mirl-p2p-node-pubsub";

// The data of a chat line as nodes publish it.
inline p2p::Bytes chatData(const std::string& line) {
  Request request;
  request.type = Request_Type::SEND_MESSAGE;
  request.sendMessage =
      SendMessage{.data = line, .created = 1700000000, .id = std::string(10, 'i')};
  auto bytes = encodeRequest(request);
  EXPECT_TRUE(bytes.ok());
  return bytes ? *bytes : p2p::Bytes{};
}

// The chat line a message carries, "" when it carries none.
inline std::string chatLine(const p2p::Bytes& data) {
  auto request = decodeRequest(data);
  if (!request || !request->sendMessage || !request->sendMessage->data) return "";
  return *request->sendMessage->data;
}

inline p2p::HostConfig loopbackHostConfig() {
  p2p::HostConfig config;
  auto key = p2p::PrivateKey::generateEd25519();
  EXPECT_TRUE(key.ok());
  if (key) config.identity = *key;
  config.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  config.timeouts.dial = 10s;
  return config;
}

// "/ip4/…/tcp/…/p2p/<id>" split into the peer and its address.
inline std::pair<p2p::PeerId, p2p::Multiaddr> splitNodeAddress(const std::string& text) {
  const auto at = text.rfind("/p2p/");
  auto peer = p2p::PeerId::fromBase58(text.substr(at + 5));
  auto address = p2p::Multiaddr::parse(text.substr(0, at));
  EXPECT_TRUE(peer.ok() && address.ok()) << text;
  return {peer ? *peer : p2p::PeerId{}, address ? *address : p2p::Multiaddr{}};
}

// The misbehaving peer: a plain host of ours without pubsub or DHT, which
// writes whatever bytes a test crafts on streams of its choice and answers
// the node's streams with handlers the test gives.
class HostilePeer {
 public:
  HostilePeer() : host_(p2p::HostFacade::start(loopbackHostConfig()).value()) {}
  ~HostilePeer() { leave(); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  const p2p::PeerId& id() const { return host_->peerId(); }
  const p2p::PrivateKey& key() const { return host_->host()->identity(); }
  p2p::HostFacade& host() { return *host_; }

  // Before connect(), so that identify lists the protocol.
  void serve(const std::string& protocol, p2p::StreamHandler handler) {
    auto done = host_->run<bool>(
        [protocol, handler](std::shared_ptr<p2p::Host> host) -> p2p::Task<p2p::Result<bool>> {
          host->setStreamHandler(protocol, handler);
          co_return true;
        },
        10s);
    EXPECT_TRUE(done.ok());
  }
  // Streams the node opens with `protocol` are kept open; with `read` their
  // RPC frames are read and collected, without it nothing is ever read.
  void servePubsub(const std::string& protocol, bool read) {
    auto shared = shared_;
    serve(protocol, [shared, read](p2p::ProtocolStream opened) -> p2p::Task<void> {
      {
        std::lock_guard lock(shared->mutex);
        shared->held.push_back(opened.stream);
      }
      if (!read) co_return;
      p2p::BufferedReader reader(*opened.stream);
      while (true) {
        auto frame = co_await p2p::pubsub::readRpcFrame(reader, 4 * p2p::pubsub::kMaxRpcSize);
        if (!frame || frame->kind != p2p::pubsub::FrameRead::Kind::kFrame) break;
        auto rpc = p2p::pubsub::decodeRpc(frame->payload);
        if (!rpc) break;
        std::lock_guard lock(shared->mutex);
        shared->rpcs.push_back(std::move(*rpc));
      }
    });
  }

  bool connect(const std::string& nodeAddress) {
    auto [peer, address] = splitNodeAddress(nodeAddress);
    node_ = peer;
    auto connected = host_->connect(peer, {address});
    EXPECT_TRUE(connected.ok()) << connected.message();
    return connected.ok();
  }

  // A stream to the node with `protocol`; null when refused.
  p2p::StreamPtr open(const std::string& protocol) {
    auto stream = tryOpen(protocol);
    EXPECT_NE(stream, nullptr) << protocol;
    return stream;
  }
  p2p::StreamPtr tryOpen(const std::string& protocol) {
    auto opened = host_->run<p2p::StreamPtr>(
        [peer = node_,
         protocol](std::shared_ptr<p2p::Host> host) -> p2p::Task<p2p::Result<p2p::StreamPtr>> {
          std::vector<std::string> protocols{protocol};
          auto stream = co_await host->newStream(peer, protocols);
          if (!stream) co_return stream.error();
          co_return stream->stream;
        },
        10s);
    if (!opened) return nullptr;
    std::lock_guard lock(shared_->mutex);
    shared_->held.push_back(*opened);
    return *opened;
  }
  // Writes all of `bytes`; false when the node reset or closed the stream.
  bool write(const p2p::StreamPtr& stream, p2p::Bytes bytes) {
    auto written = host_->run<bool>(
        [stream,
         bytes = std::move(bytes)](std::shared_ptr<p2p::Host>) -> p2p::Task<p2p::Result<bool>> {
          auto done = co_await stream->write(bytes);
          if (!done) co_return done.error();
          co_return true;
        },
        30s);
    return written.ok();
  }
  // Reads until the stream ends or fails; what came.
  p2p::Result<p2p::Bytes> readAll(const p2p::StreamPtr& stream, std::size_t limit = 1 << 20) {
    return host_->run<p2p::Bytes>(
        [stream, limit](std::shared_ptr<p2p::Host>) -> p2p::Task<p2p::Result<p2p::Bytes>> {
          p2p::Bytes all;
          std::array<std::uint8_t, 4096> chunk{};
          while (all.size() < limit) {
            auto got = co_await stream->readSome(chunk);
            if (!got) co_return got.error();
            if (*got == 0) break;
            all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
          }
          co_return all;
        },
        20s);
  }

  // Pubsub RPCs, each in one frame, as one buffer for a single write.
  static p2p::Bytes frames(const std::vector<p2p::pubsub::Rpc>& rpcs) {
    p2p::Bytes all;
    for (const auto& rpc : rpcs) {
      const p2p::Bytes framed = p2p::pubsub::frameRpc(p2p::pubsub::encodeRpc(rpc));
      all.insert(all.end(), framed.begin(), framed.end());
    }
    return all;
  }
  // A message of ours, signed; `author` overrides the from field.
  p2p::pubsub::Message sign(const p2p::Bytes& data, std::uint64_t seqno,
                            const std::optional<p2p::PeerId>& author = std::nullopt) const {
    auto message = p2p::pubsub::signMessage(key(), author.value_or(id()), data, seqno, {kTopic});
    EXPECT_TRUE(message.ok());
    if (author) message->key = key().publicKey().marshal();
    return *message;
  }

  std::vector<p2p::pubsub::Rpc> received() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->rpcs;
  }

  // Closes the host: every connection and stream of ours goes.
  void leave() {
    if (!host_) return;
    auto shared = shared_;
    (void)host_->run<bool>(
        [shared](std::shared_ptr<p2p::Host>) -> p2p::Task<p2p::Result<bool>> {
          std::vector<p2p::StreamPtr> held;
          {
            std::lock_guard lock(shared->mutex);
            held.swap(shared->held);
          }
          for (auto& stream : held) stream->reset();
          co_return true;
        },
        10s);
    (void)host_->close();
    host_.reset();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<p2p::StreamPtr> held;
    std::vector<p2p::pubsub::Rpc> rpcs;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<p2p::HostFacade> host_;
  p2p::PeerId node_;
};

// An honest peer of our stack (host and pubsub, in this process) that joins
// after an attack and chats with the node.
class HonestPeer {
 public:
  HonestPeer() : host_(p2p::HostFacade::start(loopbackHostConfig()).value()) {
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
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::string line = tag + " from peer " + std::to_string(attempt);
      (void)pubsub_->publish(kTopic, chatData(line));
      if (node.waitForOutput(shortId() + ": " + line + "\n", 700ms)) break;
    }
    for (int attempt = 0;; ++attempt) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::string line = tag + " to peer " + std::to_string(attempt);
      node.write(line + "\n");
      const auto until = std::chrono::steady_clock::now() + 700ms;
      while (std::chrono::steady_clock::now() < until) {
        auto message = subscription_->next(100ms);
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

// Resident memory and descriptors of the node before an attack.
struct Baseline {
  long residentKiB = 0;
  long descriptors = 0;
};

// The node under attack (nodes[0]) and an honest peer connected to it before
// the attack: a node process (nodes[1]) hearing it, or, where the attack
// starts with the node itself, an in-process peer of our stack.
class AttackedNode : public ::testing::Test {
 protected:
  void startNetwork(std::vector<std::string> nodeArgs = {}, bool beforeIsProcess = true) {
    // ASan keeps freed memory in a quarantine (256 MiB by default) before
    // reusing it, so the node's resident memory would show ASan's delay,
    // not what the node holds: the attacked node runs with a small one.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    ScopedEnv asan("ASAN_OPTIONS", std::string(inherited ? inherited : "") +
                                       (inherited ? ":" : "") + "quarantine_size_mb=4");
    NodeProcess::Options options;
    options.extraArgs = std::move(nodeArgs);
    ChatNode target{std::make_unique<NodeProcess>(options), "", ""};
    target.address = target.process->address();
    ASSERT_FALSE(target.address.empty()) << target.process->err();
    target.shortId = shortPeerIdFromBase58(target.address.substr(target.address.rfind('/') + 1));
    nodes_.push_back(std::move(target));
    if (!beforeIsProcess) {
      beforePeer_ = std::make_unique<HonestPeer>();
      ASSERT_TRUE(beforePeer_->connect(nodes_[0].address));
      ASSERT_TRUE(beforePeer_->chatWith(node(), nodeId(), "joined"));
      return;
    }
    NodeProcess::Options honest;
    honest.extraArgs = {"-d", nodes_[0].address};
    ChatNode before{std::make_unique<NodeProcess>(honest), "", ""};
    before.address = before.process->address();
    before.shortId = shortPeerIdFromBase58(before.address.substr(before.address.rfind('/') + 1));
    nodes_.push_back(std::move(before));
    ASSERT_TRUE(waitUntilAllHearAll(nodes_));
  }

  NodeProcess& node() { return *nodes_[0].process; }
  NodeProcess& before() { return *nodes_[1].process; }
  const std::string& nodeAddress() const { return nodes_[0].address; }
  const std::string& nodeShort() const { return nodes_[0].shortId; }
  p2p::PeerId nodeId() const { return splitNodeAddress(nodes_[0].address).first; }

  Baseline baseline() { return {residentKiB(node().pid()), openDescriptors(node().pid())}; }

  // The node's log lines that name `peer`.
  std::size_t logLinesNaming(const p2p::PeerId& peer) {
    std::size_t lines = 0;
    std::istringstream log(node().log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(peer.toBase58()) != std::string::npos) ++lines;
    }
    return lines;
  }

  // The checks after an attack whose attacker has left: the node runs, its
  // descriptors return to `base`, it grew less than `maxGrowthKiB`, and the
  // honest peer from before and a new one both chat with it.
  void expectRecovered(const Baseline& base, long maxGrowthKiB, const std::string& tag) {
    SCOPED_TRACE(tag);
    ASSERT_FALSE(node().waitExit(0ms).has_value()) << "the node ended: " << node().err();
    long descriptors = -1;
    EXPECT_TRUE(eventually(
        [&] {
          descriptors = openDescriptors(node().pid());
          return descriptors <= base.descriptors;
        },
        15s))
        << "descriptors " << descriptors << ", before the attack " << base.descriptors;
    const long growth = residentKiB(node().pid()) - base.residentKiB;
    EXPECT_LT(growth, maxGrowthKiB) << "resident memory grew by " << growth << " KiB";
    figures_.push_back(tag + ": resident +" + std::to_string(growth) + " KiB, descriptors " +
                       std::to_string(base.descriptors) + " -> " + std::to_string(descriptors));
    if (beforePeer_) {
      EXPECT_TRUE(beforePeer_->chatWith(node(), nodeId(), tag + " before"))
          << "the peer from before no longer chats with the node";
    } else {
      expectBeforeProcessChats(tag);
    }
    // A peer that connects after the attack.
    HonestPeer after;
    ASSERT_TRUE(after.connect(nodeAddress()));
    EXPECT_TRUE(after.chatWith(node(), nodeId(), tag)) << "a new peer cannot chat";
  }

  // The honest node process connected before the attack.
  void expectBeforeProcessChats(const std::string& tag) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool heard = false;
    for (int attempt = 0; !heard && std::chrono::steady_clock::now() < deadline; ++attempt) {
      const std::string line = tag + " to before " + std::to_string(attempt);
      node().write(line + "\n");
      heard = before().waitForOutput(nodeShort() + ": " + line + "\n", 700ms).has_value();
    }
    EXPECT_TRUE(heard) << "the peer from before no longer hears the node";
    heard = false;
    for (int attempt = 0; !heard && std::chrono::steady_clock::now() < deadline; ++attempt) {
      const std::string line = tag + " from before " + std::to_string(attempt);
      before().write(line + "\n");
      heard = node().waitForOutput(nodes_[1].shortId + ": " + line + "\n", 700ms).has_value();
    }
    EXPECT_TRUE(heard) << "the node no longer hears the peer from before";
  }

  void TearDown() override {
    for (const auto& line : figures_) std::cout << "[figures] " << line << "\n";
  }

  std::vector<ChatNode> nodes_;
  std::unique_ptr<HonestPeer> beforePeer_;
  std::vector<std::string> figures_;
};

}  // namespace mirl::testing
