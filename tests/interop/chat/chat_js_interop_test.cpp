// Chat between our node program and a js-libp2p peer on the node's topic,
// once over gossipsub and once with a floodsub-only peer: the peer's encoded
// SEND_MESSAGE is printed by our node, our node's chat line reaches the peer.
// (Forged and badly signed messages from js are dropped by our router: see
// the pubsub interop suite.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interop/command_peer.hpp"
#include "network/peer_text.hpp"
#include "schema/codec.hpp"
#include "service/chat_network.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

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

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string encodedChat(const std::string& text) {
  auto encoded =
      encodeRequest({.type = SEND_MESSAGE,
                     .sendMessage = SendMessage{.data = text, .created = 1, .id = "js-msg-id!"}});
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? toHex(*encoded) : "";
}

class ChatWithJs : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatWithJs, LinesGoBothWays) {
  if (p2p::interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  auto started = p2p::interop::startCommandPeer("chat_peer.js", {"--router", GetParam()});
  ASSERT_FALSE(HasFailure());
  started.ask(std::string("subscribe ") + kTopic, "SUBSCRIBED", 10s);
  ASSERT_FALSE(HasFailure());
  auto& js = started.process;
  const std::string jsId = started.id.toBase58();
  testing::NodeProcess ours({.extraArgs = {"-d", started.target()}});
  const std::string address = ours.address();
  ASSERT_FALSE(address.empty()) << ours.err();
  const std::string ourId = address.substr(address.rfind('/') + 1);
  ASSERT_TRUE(js->waitFor("PEERSUB " + ourId + " " + kTopic + " on", 20s)) << js->transcript();

  // Ours -> js: a chat line arrives as our encoded, signed SEND_MESSAGE
  // (our node's discovery announcements come the same way and are passed over).
  std::optional<Request> heard;
  for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
    ours.write("hello js " + std::to_string(attempt) + "\n");
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!heard && std::chrono::steady_clock::now() < until) {
      auto data = js->waitFor("MESSAGE from=" + ourId + " data=", 1s);
      if (!data) break;
      auto request = decodeRequest(p2p::asBytes(fromHex(*data)));
      ASSERT_TRUE(request.ok()) << request.message();
      if (request->type == SEND_MESSAGE) heard = *request;
    }
  }
  ASSERT_TRUE(heard) << js->transcript() << ours.err();
  EXPECT_THAT(heard->sendMessage->data.value_or(""), ::testing::StartsWith("hello js "));
  EXPECT_EQ(heard->sendMessage->id->size(), 10u);

  // Js -> ours: printed under the js peer's short ID.
  const std::string shown = shortPeerIdFromBase58(jsId) + ": hello from js\n";
  js->send(std::string("publishhex ") + kTopic + " " + encodedChat("hello from js"));
  EXPECT_TRUE(ours.waitForOutput(shown, 20s)) << ours.out() << js->transcript();
  js->send(std::string("publishhex ") + kTopic + " " + encodedChat("second from js"));
  EXPECT_TRUE(ours.waitForOutput(": second from js\n", 20s)) << ours.out();
  EXPECT_EQ(testing::countOf(ours.out(), shown), 1u);

  ours.closeStdin();
  EXPECT_EQ(ours.waitExit(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Routers, ChatWithJs, ::testing::Values("gossipsub", "floodsub"),
                         [](const auto& router) { return router.param; });

}  // namespace
}  // namespace mirl
