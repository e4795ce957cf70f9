// Our node between two kinds of js-libp2p 0.29 peers: a gossipsub peer that
// our node dialled (-d) and a floodsub-only peer that dialled our node. The
// js peers know only our node, so every line between them is forwarded by it;
// each must arrive, round after round, both ways, from the first line on.
#include <gtest/gtest.h>

#include "interop/command_peer.hpp"
#include "network/peer_text.hpp"
#include "schema/codec.hpp"
#include "support/node_process.hpp"

namespace mirl::chat_relay {
namespace {

using namespace std::chrono_literals;
using p2p::interop::NodePeer;

constexpr const char* kTopic = "mirl-p2p-node-pubsub";

std::string toHex(const p2p::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (auto byte : bytes) {
    hex.push_back(digits[static_cast<unsigned>(byte) >> 4]);
    hex.push_back(digits[static_cast<unsigned>(byte) & 15]);
  }
  return hex;
}

std::string encodedChat(const std::string& text) {
  auto encoded =
      encodeRequest({.type = SEND_MESSAGE,
                     .sendMessage = SendMessage{.data = text, .created = 1, .id = "js-msg-id!"}});
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? toHex(*encoded) : "";
}

struct JsChatPeer {
  std::unique_ptr<NodePeer> process;
  std::string id;
  std::string address;
};

JsChatPeer startJs(const std::string& router) {
  auto started = p2p::interop::startCommandPeer("chat_peer.js", {"--router", router});
  if (!started.process || started.address.empty()) return {};
  started.ask("subscribe " + std::string(kTopic), "SUBSCRIBED", 30s);
  return {std::move(started.process), started.id.toBase58(), started.target()};
}

// True once the js peer has printed every one of `lines`, in any order,
// within `limit`.
bool printsAll(NodePeer& peer, std::vector<std::string> lines, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lines.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = peer.readLine(left);
    if (!line) return false;
    std::erase(lines, *line);
  }
  return true;
}

// True once the js peer has printed every one of `lines` (in any order) and
// both pubsub streams between it and our node are open: ours to it brought
// our subscription (PEERSUB), and its own to us is open with its
// subscription sent first (PEERSTREAM). The two open independently. Until
// its own is open, what it publishes never leaves it, and our node does not
// know it subscribes, so it has nothing to forward to it.
bool joined(NodePeer& peer, const std::string& ourId, std::vector<std::string> lines) {
  lines.push_back("PEERSUB " + ourId + " " + kTopic + " on");
  lines.push_back("PEERSTREAM " + ourId);
  return printsAll(peer, std::move(lines), 20s);
}

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

TEST(ChatRelayWithJs, GossipsubAndFloodsubPeersHearEachOtherThroughOurNode) {
  if (p2p::interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  JsChatPeer gossip = startJs("gossipsub");
  ASSERT_TRUE(gossip.process);
  testing::NodeProcess ours({.extraArgs = {"-d", gossip.address}});
  const std::string ourId = ours.peerId();
  ASSERT_FALSE(ourId.empty()) << ours.err();
  ASSERT_TRUE(joined(*gossip.process, ourId, {})) << gossip.process->transcript();

  JsChatPeer flood = startJs("floodsub");
  ASSERT_TRUE(flood.process);
  flood.process->send("dial " + ours.address());
  ASSERT_TRUE(joined(*flood.process, ourId, {"DIALED " + ours.address()}))
      << flood.process->transcript();

  // A message of the round goes as soon as the previous one arrived: no
  // round waits for the mesh or a heartbeat.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string fromFlood = encodedChat("flood line " + std::to_string(round));
    flood.process->send(std::string("publishhex ") + kTopic + " " + fromFlood);
    ASSERT_TRUE(flood.process->waitFor("PUBLISHED", 10s));
    EXPECT_TRUE(gossip.process->waitFor("MESSAGE from=" + flood.id + " data=" + fromFlood, 10s))
        << gossip.process->transcript() << ours.log();

    const std::string fromGossip = encodedChat("gossip line " + std::to_string(round));
    gossip.process->send(std::string("publishhex ") + kTopic + " " + fromGossip);
    ASSERT_TRUE(gossip.process->waitFor("PUBLISHED", 10s));
    EXPECT_TRUE(flood.process->waitFor("MESSAGE from=" + gossip.id + " data=" + fromGossip, 10s))
        << flood.process->transcript() << ours.log();
  }
  // Our node printed every line of both once.
  for (int round = 0; round < 8; ++round) {
    EXPECT_TRUE(ours.waitForOutput(
        shortPeerIdFromBase58(flood.id) + ": flood line " + std::to_string(round) + "\n", 10s));
    EXPECT_TRUE(ours.waitForOutput(
        shortPeerIdFromBase58(gossip.id) + ": gossip line " + std::to_string(round) + "\n", 10s));
  }
  ours.closeStdin();
  EXPECT_EQ(ours.waitExit(20s), 0);
}

// Both js peers join at the same moment, and the floodsub peer speaks at
// once: a burst of lines in its first second. Our node forwards them while
// its mesh for the topic is still forming; the gossipsub peer gets every one
// because our node grafted it when its subscription came. (Waiting for the
// heartbeat to graft it lost such lines for it for good: a heartbeat sends
// gossip only to peers outside the mesh.)
TEST(ChatRelayWithJs, ALineSentTheMomentBothJoinedReachesTheGossipsubPeer) {
  if (p2p::interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  JsChatPeer gossip = startJs("gossipsub");
  JsChatPeer flood = startJs("floodsub");
  ASSERT_TRUE(gossip.process && flood.process);
  // Our node dials the gossipsub peer as it starts; the floodsub peer dials
  // our node as soon as it has printed its address.
  testing::NodeProcess ours({.extraArgs = {"-d", gossip.address}});
  const std::string address = ours.address();
  ASSERT_FALSE(address.empty()) << ours.err();
  flood.process->send("dial " + address);
  const std::string ourId = ours.peerId();
  ASSERT_TRUE(joined(*gossip.process, ourId, {})) << gossip.process->transcript();
  ASSERT_TRUE(joined(*flood.process, ourId, {"DIALED " + address}))
      << flood.process->transcript();

  constexpr int kLines = 5;
  std::vector<std::string> published;
  std::vector<std::string> heard;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = encodedChat("early line " + std::to_string(i));
    flood.process->send(std::string("publishhex ") + kTopic + " " + line);
    published.push_back(std::string("PUBLISHED ") + kTopic);
    heard.push_back("MESSAGE from=" + flood.id + " data=" + line);
  }
  ASSERT_TRUE(printsAll(*flood.process, published, 10s)) << flood.process->transcript();
  EXPECT_TRUE(printsAll(*gossip.process, heard, 10s))
      << gossip.process->transcript() << ours.log();

  // A last line goes the same way: a copy of an early one forwarded with
  // them is read before it.
  const std::string last = encodedChat("last line");
  flood.process->send(std::string("publishhex ") + kTopic + " " + last);
  ASSERT_TRUE(gossip.process->waitFor("MESSAGE from=" + flood.id + " data=" + last, 10s))
      << gossip.process->transcript();
  for (const auto& line : heard) EXPECT_EQ(occurrences(gossip.process->transcript(), line), 1u);
  for (int i = 0; i < kLines; ++i) {
    EXPECT_TRUE(ours.waitForOutput(
        shortPeerIdFromBase58(flood.id) + ": early line " + std::to_string(i) + "\n", 10s));
  }
  ours.closeStdin();
  EXPECT_EQ(ours.waitExit(20s), 0);
}

}  // namespace
}  // namespace mirl::chat_relay
