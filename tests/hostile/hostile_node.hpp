// A real node process under attack, and the checks every attack ends with.
//
// HostileNode starts our node program and an honest peer (another node
// process) that chats with it, then takes a baseline of the node's resident
// memory, open descriptors and log. After the attack, expectRecovered() shows:
// the node is still up, its descriptors are back at the baseline, its memory
// grew by less than the bound the attack states, the offending connection or
// stream left the expected number of lines in its log (one, not one per byte
// or frame), and the honest peer from before and a new one connecting after
// still chat with it, both ways.
//
// Attacker is the misbehaving peer, built on our own stack but driven step by
// step, so an attack can stop after any step or corrupt it: raw TCP bytes,
// multistream, the secio handshake, then raw muxer frames on the secured
// stream (or raw bytes under it, to break the MACs).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/secio/handshake.hpp"
#include "service/chat_network.hpp"
#include "support/eventually.hpp"
#include "support/node_process.hpp"
#include "support/process_stats.hpp"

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

// ---- the attacker ------------------------------------------------------------

class Attacker {
 public:
  // A connection as far as the attack took it. `raw` is the TCP stream under
  // everything; `secure` the secio stream once the handshake is done.
  struct Link {
    p2p::StreamPtr raw;
    p2p::StreamPtr secure;
  };

  Attacker() = default;
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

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
  p2p::StreamPtr connect(unsigned short port) {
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
    auto raw = connect(port);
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

  boost::asio::io_context io_;  // first: outlives every stream made on it
};

// Adds `option` (name=value) to the sanitizer options node processes started
// from now on inherit, unless that name is set already.
inline void addSanitizerOption(const char* variable, const std::string& option) {
  const char* current = ::getenv(variable);
  std::string options = current != nullptr ? current : "";
  const std::string name = option.substr(0, option.find('=') + 1);
  if (options.find(name) != std::string::npos) return;
  options += std::string(options.empty() ? "" : ":") + option;
  ::setenv(variable, options.c_str(), 1);
}

// ---- the node under attack -----------------------------------------------------

class HostileNode {
 public:
  HostileNode() {
    // ASan keeps freed memory in quarantine (256 MiB by default) instead of
    // reusing it, which would make any churn look like growth. A small
    // quarantine keeps resident memory meaningful; children inherit it.
    addSanitizerOption("ASAN_OPTIONS", "quarantine_size_mb=4");
    chat_ = startChatNetwork({-1, 0});
    if (!allChat("before")) {
      ADD_FAILURE() << "the honest peer and the node never chatted";
      return;
    }
    const std::string address = chat_[0].address;
    const auto portBegin = address.find("/tcp/") + 5;
    port_ = static_cast<unsigned short>(
        std::stoi(address.substr(portBegin, address.find('/', portBegin) - portBegin)));
    takeBaseline();
  }

  // Gets ready for one more attack on the same node: the honest peers but the
  // latest leave (it becomes the peer from before), and the baseline is taken
  // again.
  void nextRound() {
    while (chat_.size() > 2) chat_.erase(chat_.begin() + 1);
    takeBaseline();
  }

  NodeProcess& node() { return *chat_[0].process; }
  pid_t pid() { return node().pid(); }
  unsigned short port() const { return port_; }
  long baseDescriptors() const { return baseFds_; }
  long baseResidentKiB() const { return baseRss_; }
  // Open descriptors once the attacker had gone (set by expectRecovered).
  long afterDescriptors() const { return afterFds_; }
  // The figures of the last attack, for the record.
  void report(const std::string& attack) const {
    std::printf("[figures] %s: memory +%ld KiB (from %ld KiB), descriptors %ld before, %ld after\n",
                attack.c_str(), peakRss_ - baseRss_, baseRss_, baseFds_, afterFds_);
  }

  // Remembers the node's resident memory at a high point of the attack.
  void sampleMemory() { peakRss_ = std::max(peakRss_, residentKiB(pid())); }
  long peakGrowthKiB() const { return peakRss_ - baseRss_; }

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

  // A new honest node process that dials the node and chats with everyone.
  void joinHonestPeer() {
    NodeProcess::Options options;
    options.extraArgs = {"-d", chat_[0].address};
    ChatNode peer{std::make_unique<NodeProcess>(options), "", ""};
    peer.address = peer.process->address();
    ASSERT_FALSE(peer.address.empty()) << peer.process->err();
    peer.shortId = shortPeerIdFromBase58(peer.address.substr(peer.address.rfind('/') + 1));
    chat_.push_back(std::move(peer));
  }

  // The checks after the attacker has gone: see the top of this file.
  // `dropLine` is the text of the line that tells why the offending
  // connection or stream was dropped, expected `lines` times.
  void expectRecovered(long growthBoundKiB, const std::string& dropLine, std::size_t lines = 1) {
    sampleMemory();
    ASSERT_GT(residentKiB(pid()), 0) << "the node is gone:\n" << node().err() << node().log();
    EXPECT_LE(peakGrowthKiB(), growthBoundKiB)
        << "resident memory grew from " << baseRss_ << " KiB to " << peakRss_ << " KiB";
    // One descriptor for each honest peer that joined since the baseline.
    const long expectedFds = baseFds_ + static_cast<long>(chat_.size()) - 2;
    EXPECT_TRUE(eventually([&] { return openDescriptors(pid()) <= expectedFds; }, 20s, 50ms))
        << openDescriptors(pid()) << " descriptors open, " << expectedFds << " expected";
    afterFds_ = openDescriptors(pid());
    EXPECT_TRUE(waitForStackLines(dropLine, lines, 15s)) << stackLog();
    EXPECT_EQ(stackLines(dropLine).size(), lines) << stackLog();
    joinHonestPeer();
    EXPECT_TRUE(allChat("after")) << "honest peers no longer chat with the node:\n" << stackLog();
    ASSERT_GT(residentKiB(pid()), 0) << "the node is gone:\n" << node().err();
  }

 private:
  void takeBaseline() {
    // The node has settled once its descriptors stay put for a while.
    long last = -1;
    eventually(
        [&] {
          const long now = openDescriptors(pid());
          const bool same = now == last;
          last = now;
          return same;
        },
        10s, 300ms);
    baseFds_ = openDescriptors(pid());
    baseRss_ = residentKiB(pid());
    peakRss_ = baseRss_;
    logMark_ = node().log().size();
  }

  // Every node says "<tag> <i> <attempt>" until all others have printed one
  // of its lines; lines said earlier do not count.
  bool allChat(const std::string& tag, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < chat_.size(); ++i) {
      const std::string said = chat_[i].shortId + ": " + tag + " " + std::to_string(i) + " ";
      std::vector<std::size_t> from;
      for (auto& peer : chat_) from.push_back(peer.process->out().size());
      for (int attempt = 0;; ++attempt) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        chat_[i].process->write(tag + " " + std::to_string(i) + " " + std::to_string(attempt) +
                                "\n");
        bool all = true;
        for (std::size_t j = 0; j < chat_.size() && all; ++j) {
          if (j == i) continue;
          all = chat_[j].process->waitForOutput(said, 700ms, from[j]).has_value();
        }
        if (all) break;
      }
    }
    return true;
  }

  std::vector<ChatNode> chat_;
  unsigned short port_ = 0;
  long baseFds_ = 0;
  long afterFds_ = 0;
  long baseRss_ = 0;
  long peakRss_ = 0;
  std::size_t logMark_ = 0;
};

}  // namespace mirl::testing
