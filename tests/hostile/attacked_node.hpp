// The fixture of the attacks on a node process: the node under attack with
// honest peers around it and the checks every attack ends with.
//
// After an attack: the node is still up, its descriptors are back at the
// baseline, its resident memory grew by less than the bound the attack
// states, the lines the attack left in its log are counted (one per offending
// connection or stream or peer, not one per byte or frame), and the honest
// peer from before and a new one connecting after still chat with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostile/attack_bytes.hpp"
#include "hostile/honest_peer.hpp"
#include "network/peer_text.hpp"
#include "service/chat_network.hpp"
#include "support/eventually.hpp"
#include "support/node_process.hpp"
#include "support/process_stats.hpp"
#include "support/scoped_env.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;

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
