// The app-node lookup between our node program and js-libp2p peers, both
// ways: our client picks the greatest of two js service nodes' answers, and
// a js client hears one answer from each of our service nodes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/request_app_response.hpp"
#include "interop/command_peer.hpp"
#include "schema/codec.hpp"
#include "support/node_process.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using p2p::interop::NodePeer;
using testing::NodeProcess;

constexpr const char* kLookupTopic = "mirl-p2p-node-pubsub";

// A certificate is bytes, not text: zero bytes, high bytes and line feeds
// must all travel unchanged.
const std::string kCertificate = std::string("-----BEGIN CERT-----\n\0\x01\xff\xfe", 25) + "\n";

std::string lookupHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

std::string lookupBytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A js peer subscribed to the topic, with its ID and first listen address.
struct JsTopicPeer {
  std::unique_ptr<NodePeer> peer;
  std::string id;
  std::string address;
};

JsTopicPeer startJsTopicPeer(const std::vector<std::string>& args) {
  auto started = p2p::interop::startCommandPeer("chat_peer.js", args);
  if (!started.process || started.address.empty()) return {};
  started.ask("subscribe " + std::string(kLookupTopic), "SUBSCRIBED", 10s);
  if (::testing::Test::HasFailure()) return {};
  return {std::move(started.process), started.id.toBase58(), started.target()};
}

TEST(AppLookupWithJs, OurClientPicksTheGreatestJsAnswer) {
  if (p2p::interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  // The greater number comes from the peer that dials us, so the winner is
  // neither the -d target nor necessarily the first answer.
  auto lesser = startJsTopicPeer({"--respond", "10.9.8.7", "18446744073709551614"});
  auto greater = startJsTopicPeer({"--respond", "10.9.8.6", "18446744073709551615"});
  ASSERT_TRUE(lesser.peer && greater.peer);

  const auto certs = testing::makeTempDir("mirl-js-lookup");
  const std::string certPath = (certs / "app.cert").string();
  std::ofstream(certPath, std::ios::binary) << kCertificate;
  NodeProcess client({.publicIP = "127.0.0.41",
                      .extraArgs = {"-client", "-appIdPath", certPath, "-d", lesser.address}});
  const std::string address = client.address();
  ASSERT_FALSE(address.empty()) << client.err();
  const std::string clientId = address.substr(address.rfind('/') + 1);
  greater.peer->send("dial " + address);
  ASSERT_TRUE(greater.peer->expect("DIALED", 10s)) << greater.peer->transcript();
  // Both must know the client's subscription before its request goes out (5 s after start).
  for (auto* js : {&lesser, &greater}) {
    ASSERT_TRUE(js->peer->waitFor("PEERSUB " + clientId + " " + kLookupTopic + " on", 5s))
        << js->peer->transcript();
  }

  const std::string wantedHex = lookupHex(kCertificate);
  for (auto* js : {&lesser, &greater}) {
    EXPECT_TRUE(js->peer->expect("RESPONDED", 15s, wantedHex)) << js->peer->transcript();
  }
  ASSERT_EQ(client.waitExit(30s), 0) << client.err();
  const std::string out = client.out();
  const auto wait = out.find("Wait for the result");
  ASSERT_NE(wait, std::string::npos) << out;
  EXPECT_EQ(out.substr(wait), "Wait for the result for 20s\nIP Address is 10.9.8.6\n");
  const std::string key = getSha256FromBytes(kCertificate);
  const std::string log = client.log();
  EXPECT_NE(log.find("Got response app Id " + key + " : 10.9.8.7 -> 18446744073709551614\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Got response app Id " + key + " : 10.9.8.6 -> 18446744073709551615\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(client.err(), "");
  std::error_code ignored;
  std::filesystem::remove_all(certs, ignored);
}

TEST(AppLookupWithJs, JsClientHearsOneAnswerFromEachOfOurNodes) {
  if (p2p::interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  auto js = startJsTopicPeer({});
  ASSERT_TRUE(js.peer);

  // Each server answers only for the exact certificate bytes it was handed.
  const auto serverFor = [](const std::string& number) {
    return "[ \"$(od -An -v -tx1 \"$2\" | tr -d ' \\n')\" = \"" + lookupHex(kCertificate) +
           "\" ] || exit 1\necho " + number;
  };
  struct Ours {
    std::unique_ptr<NodeProcess> process;
    std::string ip;
    std::string number;
    std::string id;
  };
  std::vector<Ours> ours;
  const std::vector<std::pair<std::string, std::string>> addressesAndNumbers = {
      {"127.0.0.51", "111"}, {"127.0.0.52", "222"}};
  for (const auto& [ip, number] : addressesAndNumbers) {
    auto process = std::make_unique<NodeProcess>(
        NodeProcess::Options{.publicIP = ip, .extraArgs = {"-d", js.address}});
    process->writeServer(serverFor(number));
    const std::string id = process->peerId();
    ASSERT_FALSE(id.empty()) << process->err();
    ours.push_back({std::move(process), ip, number, id});
  }
  // Both pubsub streams with each node, in whatever order they come: ours
  // (its subscription reached the js client) and the js client's own to it
  // (PEERSTREAM). Until the latter is open, what the client publishes never
  // reaches that node.
  std::vector<std::string> awaited;
  for (const auto& node : ours) {
    awaited.push_back("PEERSUB " + node.id + " " + kLookupTopic + " on");
    awaited.push_back("PEERSTREAM " + node.id);
  }
  const auto joinedBy = std::chrono::steady_clock::now() + 20s;
  while (!awaited.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        joinedBy - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? js.peer->readLine(left) : std::nullopt;
    ASSERT_TRUE(line) << js.peer->transcript();
    std::erase(awaited, *line);
  }

  auto request = encodeRequest(
      {.type = REQUEST_APP_NODE, .requestAppNode = RequestAppNode{.appId = kCertificate}});
  ASSERT_TRUE(request.ok()) << request.message();
  js.peer->send(std::string("publishhex ") + kLookupTopic + " " +
                lookupHex(p2p::toString(*request)));

  // Responses by author; other traffic (our nodes' announcements) is passed over.
  std::map<std::string, std::vector<ResponseAppNode>> heard;
  const auto collectUntil = [&](std::chrono::steady_clock::time_point deadline, bool untilAll) {
    while (!(untilAll && heard.size() == ours.size())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      auto data = js.peer->waitFor("MESSAGE from=", left);
      if (!data) return;
      const auto split = data->find(" data=");
      ASSERT_NE(split, std::string::npos) << *data;
      auto decoded = decodeRequest(p2p::asBytes(lookupBytes(data->substr(split + 6))));
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      if (decoded->type != RESPONSE_APP_NODE) continue;
      heard[data->substr(0, split)].push_back(*decoded->responseAppNode);
    }
  };
  collectUntil(std::chrono::steady_clock::now() + 20s, true);
  collectUntil(std::chrono::steady_clock::now() + 2s, false);  // no second answer follows

  for (const auto& node : ours) {
    SCOPED_TRACE(node.ip);
    ASSERT_EQ(heard[node.id].size(), 1u) << js.peer->transcript() << node.process->log();
    const auto& response = heard[node.id].front();
    EXPECT_EQ(response.appId, kCertificate);
    EXPECT_EQ(response.iP, node.ip);
    EXPECT_EQ(response.sessionTimestamp, node.number);
    EXPECT_NE(node.process->log().find("Received request node for app id " +
                                       getSha256FromBytes(kCertificate)),
              std::string::npos);
  }
  EXPECT_EQ(heard.size(), ours.size());
  for (auto& node : ours) {
    node.process->closeStdin();
    EXPECT_EQ(node.process->waitExit(20s), 0) << node.process->err();
  }
}

}  // namespace
}  // namespace mirl
