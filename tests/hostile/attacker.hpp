#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostile/attack_bytes.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/secio/handshake.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;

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
    if (!host_) host_ = p2p::HostFacade::start(peerHostConfig()).value();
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
        auto frame = co_await p2p::readPeerMessage(reader, 4 * p2p::pubsub::kMaxRpcSize);
        if (!frame || frame->kind != p2p::PeerMessage::Kind::kMessage) break;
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
      const p2p::Bytes framed = p2p::frameDelimited(p2p::pubsub::encodeRpc(rpc));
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

}  // namespace mirl::testing
