// The fixture of the attacks on a node process: the node under attack with
// honest peers around it and the checks every attack ends with
// (AttackedNode), and the misbehaving peer (Attacker).
//
// After an attack: the node is still up, its descriptors are back at the
// baseline, its resident memory grew by less than the bound the attack
// states, the lines the attack left in its log are counted (one per offending
// connection or stream or peer, not one per byte or frame), and the honest
// peer from before and a new one connecting after still chat with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "network/peer_text.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "p2p/pubsub/rpc_stream.hpp"
#include "p2p/secio/handshake.hpp"
#include "schema/codec.hpp"
#include "service/chat_network.hpp"
#include "support/eventually.hpp"
#include "support/node_process.hpp"
#include "support/process_stats.hpp"
#include "support/scoped_env.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;

// ---- bytes of an attack ------------------------------------------------------

inline p2p::Bytes text(const std::string& value) {
  return p2p::Bytes(value.begin(), value.end());
}

inline void append(p2p::Bytes& out, const p2p::Bytes& part) {
  out.insert(out.end(), part.begin(), part.end());
}

// One multistream message: varint length, the text, a line feed.
inline p2p::Bytes message(const std::string& line) {
  p2p::Bytes out = p2p::encodeVarint(line.size() + 1);
  append(out, text(line + "\n"));
  return out;
}

// ---- chat lines and addresses ---------------------------------------------------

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

// ---- the attacker -------------------------------------------------------------

// The misbehaving peer, built on our own stack, with two ways in:
// - raw connections driven step by step on the attacker's own I/O context, so
//   an attack can stop after any step or corrupt it: TCP bytes, multistream,
//   the secio handshake, then raw muxer frames on the secured stream (or raw
//   bytes under it, to break the MACs);
// - a host of ours (started on first use, without pubsub or DHT) that
//   connects like any peer, writes whatever bytes a test crafts on streams of
//   its choice and answers the node's streams with handlers the test gives.
// Streams of the one are used only with the calls of the one (send vs write).
class Attacker {
 public:
  // A raw connection as far as the attack took it. `raw` is the TCP stream
  // under everything; `secure` the secio stream once the handshake is done.
  struct Link {
    p2p::StreamPtr raw;
    p2p::StreamPtr secure;
  };

  Attacker() = default;
  ~Attacker() { leave(); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  // ---- raw connections

  boost::asio::io_context& io() { return io_; }

  // Runs one coroutine of the stack on the attacker's own context until it
  // ends or `limit` passes (nullopt). A coroutine cut off by the limit stays
  // parked and may go on in a later run().
  template <typename T>
  std::optional<T> run(p2p::Task<T> task, std::chrono::milliseconds limit = 15s) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, storeResult(std::move(task), out), boost::asio::detached);
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out->has_value() && io_.run_one_until(deadline) > 0) {
    }
    return std::move(*out);
  }

  // A TCP connection to the node on 127.0.0.1:port; nullptr if refused.
  p2p::StreamPtr tcp(unsigned short port) {
    boost::asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return nullptr;
    return std::make_shared<p2p::TcpStream>(std::move(socket));
  }

  bool send(const p2p::StreamPtr& stream, p2p::Bytes bytes, std::chrono::milliseconds limit = 15s) {
    auto sent = run(writeOwned(stream, std::move(bytes)), limit);
    return sent && sent->ok();
  }

  // True once the node has ended or reset `stream` (reading sees the end or
  // an error) within `limit`; what the node sends meanwhile is dropped.
  bool closedByNode(const p2p::StreamPtr& stream, std::chrono::milliseconds limit = 15s) {
    auto ended = run(readUntilEnd(stream), limit);
    return ended.has_value();
  }

  // multistream-select of /secio/1.0.0, then the handshake with `key`.
  std::optional<Link> secure(unsigned short port, p2p::PrivateKey key = freshKey()) {
    auto raw = tcp(port);
    if (!raw) return std::nullopt;
    auto done = run(secureOwned(raw, std::move(key)));
    if (!done || !*done) {
      ADD_FAILURE() << "secio handshake with the node failed"
                    << (done ? ": " + done->message() : std::string(" in time"));
      return std::nullopt;
    }
    return std::move(**done);
  }

  // A secured connection with `muxer` agreed: muxer frames may follow.
  std::optional<Link> muxed(unsigned short port, const std::string& muxer) {
    auto link = secure(port);
    if (!link) return std::nullopt;
    auto chosen = run(selectOwned(link->secure, {muxer}));
    if (!chosen || !*chosen || **chosen != muxer) {
      ADD_FAILURE() << "the node did not take " << muxer;
      return std::nullopt;
    }
    return link;
  }

  // multistream-select of `protocol` as the dialler; true if the node took it.
  bool select(const p2p::StreamPtr& stream, const std::string& protocol) {
    auto chosen = run(selectOwned(stream, {protocol}));
    return chosen && *chosen && **chosen == protocol;
  }

  static p2p::PrivateKey freshKey() {
    auto key = p2p::PrivateKey::generateEd25519();
    EXPECT_TRUE(key.ok());
    return *key;
  }

  // ---- a host of ours

  const p2p::PeerId& id() const { return host().peerId(); }
  const p2p::PrivateKey& key() const { return host().host()->identity(); }
  // The host, started on first use.
  p2p::HostFacade& host() const {
    if (!host_) host_ = p2p::HostFacade::start(loopbackHostConfig()).value();
    return *host_;
  }

  // Before connect(), so that identify lists the protocol.
  void serve(const std::string& protocol, p2p::StreamHandler handler) {
    auto done = host().run<bool>(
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
    auto connected = host().connect(peer, {address});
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
    auto opened = host().run<p2p::StreamPtr>(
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
    auto written = host().run<bool>(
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
    return host().run<p2p::Bytes>(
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
  template <typename T>
  static p2p::Task<void> storeResult(p2p::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    auto value = co_await std::move(task);
    out->emplace(std::move(value));
  }
  static p2p::Task<p2p::Status> writeOwned(p2p::StreamPtr stream, p2p::Bytes bytes) {
    auto status = co_await stream->write(bytes);
    co_return status;
  }
  static p2p::Task<bool> readUntilEnd(p2p::StreamPtr stream) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
      auto got = co_await stream->readSome(buffer);
      if (!got || *got == 0) co_return true;
    }
  }
  static p2p::Task<p2p::Result<std::string>> selectOwned(p2p::StreamPtr stream,
                                                         std::vector<std::string> protocols) {
    auto chosen = co_await p2p::multistream::selectProtocol(*stream, protocols);
    co_return chosen;
  }
  static p2p::Task<p2p::Result<Link>> secureOwned(p2p::StreamPtr raw, p2p::PrivateKey key) {
    std::vector<std::string> security{"/secio/1.0.0"};
    auto selected = co_await p2p::multistream::selectProtocol(*raw, security);
    if (!selected) co_return selected.error();
    auto secured = co_await p2p::secioHandshake(raw, key, std::nullopt);
    if (!secured) co_return secured.error();
    co_return Link{raw, secured->stream};
  }

  struct Shared {
    std::mutex mutex;
    std::vector<p2p::StreamPtr> held;
    std::vector<p2p::pubsub::Rpc> rpcs;
  };
  boost::asio::io_context io_;  // first: outlives every raw stream made on it
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  mutable std::unique_ptr<p2p::HostFacade> host_;  // see host()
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

// ---- the node under attack -------------------------------------------------------

// Resident memory and descriptors of the node before an attack.
struct Baseline {
  long residentKiB = 0;
  long descriptors = 0;
};

// The node under attack (nodes_[0]) and the honest peer connected to it
// before the attack: a node process (nodes_[1]) hearing it, or, where the
// attack starts with the node itself, an in-process peer of our stack.
// Honest node processes that join later are added to nodes_.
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
    const auto portBegin = target.address.find("/tcp/") + 5;
    port_ = static_cast<unsigned short>(std::stoi(
        target.address.substr(portBegin, target.address.find('/', portBegin) - portBegin)));
    nodes_.push_back(std::move(target));
    if (!beforeIsProcess) {
      beforePeer_ = std::make_unique<HonestPeer>();
      ASSERT_TRUE(beforePeer_->connect(nodes_[0].address));
      ASSERT_TRUE(beforePeer_->chatWith(node(), nodeId(), "joined"));
      (void)baseline();
      return;
    }
    joinHonestPeer();
    ASSERT_TRUE(waitUntilAllHearAll(nodes_)) << "the honest peer and the node never chatted";
    nextRound();
  }

  NodeProcess& node() { return *nodes_[0].process; }
  NodeProcess& before() { return *nodes_[1].process; }
  pid_t pid() { return node().pid(); }
  unsigned short port() const { return port_; }
  const std::string& nodeAddress() const { return nodes_[0].address; }
  const std::string& nodeShort() const { return nodes_[0].shortId; }
  p2p::PeerId nodeId() const { return splitNodeAddress(nodes_[0].address).first; }

  // The node's memory, descriptors and log as they are now: what the checks
  // after an attack compare with.
  Baseline baseline() {
    baseFds_ = openDescriptors(pid());
    baseRss_ = residentKiB(pid());
    peakRss_ = baseRss_;
    logMark_ = node().log().size();
    joined_ = 0;
    return {baseRss_, baseFds_};
  }
  // Gets ready for one more attack on the same node: the honest node
  // processes but the latest leave (it becomes the peer from before), and
  // the baseline is taken again once the node has settled (its descriptors
  // stay put for a while).
  void nextRound() {
    while (nodes_.size() > 2) nodes_.erase(nodes_.begin() + 1);
    long last = -1;
    eventually(
        [&] {
          const long now = openDescriptors(pid());
          const bool same = now == last;
          last = now;
          return same;
        },
        10s, 300ms);
    (void)baseline();
  }
  long baseDescriptors() const { return baseFds_; }
  // Remembers the node's resident memory at a high point of the attack.
  void sampleMemory() { peakRss_ = std::max(peakRss_, residentKiB(pid())); }
  long peakGrowthKiB() const { return peakRss_ - baseRss_; }

  // The figures of the last attack, for the record.
  void report(const std::string& attack) const {
    std::printf("[figures] %s: memory +%ld KiB (from %ld KiB), descriptors %ld before, %ld after\n",
                attack.c_str(), peakRss_ - baseRss_, baseRss_, baseFds_, afterFds_);
  }

  // Lines the stack logged since the baseline that contain `part`.
  std::vector<std::string> stackLines(const std::string& part = "") {
    std::vector<std::string> lines;
    const std::string log = node().log();
    // (a log rotated meanwhile starts afresh)
    std::istringstream in(logMark_ <= log.size() ? log.substr(logMark_) : log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" - p2p ") != std::string::npos && line.find(part) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  std::string stackLog() {
    std::string text;
    for (const auto& line : stackLines()) text += line + "\n";
    return text;
  }
  // Waits until the node's log holds `count` stack lines with `part`.
  bool waitForStackLines(const std::string& part, std::size_t count = 1,
                         std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return stackLines(part).size() >= count; }, limit, 50ms);
  }
  // The node's log lines that name `peer` (the whole log).
  std::size_t logLinesNaming(const p2p::PeerId& peer) {
    std::size_t lines = 0;
    std::istringstream log(node().log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(peer.toBase58()) != std::string::npos) ++lines;
    }
    return lines;
  }

  // A new honest node process that dials the node and chats with everyone.
  void joinHonestPeer() {
    NodeProcess::Options options;
    options.extraArgs = {"-d", nodes_[0].address};
    ChatNode peer{std::make_unique<NodeProcess>(options), "", ""};
    peer.address = peer.process->address();
    ASSERT_FALSE(peer.address.empty()) << peer.process->err();
    peer.shortId = shortPeerIdFromBase58(peer.address.substr(peer.address.rfind('/') + 1));
    nodes_.push_back(std::move(peer));
    ++joined_;
  }

  // The checks after an attack on the wire or a muxer, whose attacker has
  // gone (see the top of this file). `dropLine` is the text of the stack's
  // line that tells why the offending connection or stream was dropped,
  // expected `lines` times since the baseline. The peer from before and a new
  // honest node process then chat with the node and each other.
  void expectRecovered(long growthBoundKiB, const std::string& dropLine, std::size_t lines = 1) {
    expectUpAndBounded(growthBoundKiB);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitForStackLines(dropLine, lines, 15s)) << stackLog();
    EXPECT_EQ(stackLines(dropLine).size(), lines) << stackLog();
    joinHonestPeer();
    EXPECT_TRUE(allChat("after")) << "honest peers no longer chat with the node:\n" << stackLog();
    ASSERT_GT(residentKiB(pid()), 0) << "the node is gone:\n" << node().err();
  }

  // The checks after an attack of a peer with an identity, whose attacker
  // has left: as above, then the honest peer from before and a new in-process
  // peer chat with the node. Lines naming the attacker are counted by the
  // caller (logLinesNaming).
  void expectRecovered(const Baseline& base, long maxGrowthKiB, const std::string& tag) {
    SCOPED_TRACE(tag);
    baseRss_ = base.residentKiB;
    baseFds_ = base.descriptors;
    expectUpAndBounded(maxGrowthKiB);
    if (HasFatalFailure()) return;
    report(tag);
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

  std::vector<ChatNode> nodes_;
  std::unique_ptr<HonestPeer> beforePeer_;

 private:
  // The node runs, grew less than `growthBoundKiB` at its highest sample,
  // and its descriptors return to the baseline (plus one for each honest
  // node process that joined since).
  void expectUpAndBounded(long growthBoundKiB) {
    sampleMemory();
    ASSERT_FALSE(node().waitExit(0ms).has_value()) << "the node ended: " << node().err();
    ASSERT_GT(residentKiB(pid()), 0) << "the node is gone:\n" << node().err() << node().log();
    // ThreadSanitizer keeps four shadow words beside each word the node
    // touches, so the same growth shows several times larger there.
#if defined(__SANITIZE_THREAD__)
    growthBoundKiB *= 4;
#endif
    EXPECT_LT(peakGrowthKiB(), growthBoundKiB)
        << "resident memory grew from " << baseRss_ << " KiB to " << peakRss_ << " KiB";
    const long expectedFds = baseFds_ + joined_;
    EXPECT_TRUE(eventually([&] { return openDescriptors(pid()) <= expectedFds; }, 20s, 50ms))
        << openDescriptors(pid()) << " descriptors open, " << expectedFds << " expected";
    afterFds_ = openDescriptors(pid());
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

  // Every node says "<tag> <i> <attempt>" until all others have printed one
  // of its lines; lines said earlier do not count.
  bool allChat(const std::string& tag, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const std::string said = nodes_[i].shortId + ": " + tag + " " + std::to_string(i) + " ";
      std::vector<std::size_t> from;
      for (auto& peer : nodes_) from.push_back(peer.process->out().size());
      for (int attempt = 0;; ++attempt) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        nodes_[i].process->write(tag + " " + std::to_string(i) + " " + std::to_string(attempt) +
                                 "\n");
        bool all = true;
        for (std::size_t j = 0; j < nodes_.size() && all; ++j) {
          if (j == i) continue;
          all = nodes_[j].process->waitForOutput(said, 700ms, from[j]).has_value();
        }
        if (all) break;
      }
    }
    return true;
  }

  unsigned short port_ = 0;
  long baseFds_ = 0;
  long afterFds_ = 0;
  long baseRss_ = 0;
  long peakRss_ = 0;
  long joined_ = 0;  // honest node processes joined since the baseline
  std::size_t logMark_ = 0;
};

}  // namespace mirl::testing
