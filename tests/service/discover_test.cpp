#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/app_test_support.hpp"
#include "client/pubsub_nodes.hpp"
#include "network/peer_text.hpp"
#include "service/discover_service.hpp"
#include "service/mode_handlers.hpp"
#include "startup/globals.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using p2p::pubsub::testing::addressOf;
using p2p::pubsub::testing::eventually;
using testing::MainLogCapture;
using testing::TopicNode;

std::string portOf(HostFacade& host) {
  const std::string text = addressOf(host).toString();
  return text.substr(text.rfind('/') + 1);
}

// A host that gives no peer list counts as not connected.
bool connected(HostFacade& host, const p2p::PeerId& peer) {
  auto peers = host.connectedPeers();
  return peers && std::find(peers->begin(), peers->end(), peer) != peers->end();
}

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail, because TearDown runs even when the assertion below ends
    // SetUp early.
    savedIP_ = publicIP;
    a_ = testing::startTopicNode();
    b_ = testing::startTopicNode();
    ASSERT_TRUE(a_ && b_);
    publicIP = "127.0.0.1";
  }
  // portStr stays as it is: each new text of it is kept for good.
  void TearDown() override { publicIP = savedIP_; }

  // The next Request that `node` sees on the topic (its own included).
  std::optional<Request> nextOn(TopicNode& node, std::chrono::milliseconds limit = 5s) {
    // Silence and an undecodable message both give an empty result, and the caller cannot tell
    // them apart.
    auto message = node.sub->next(limit);
    if (!message) return std::nullopt;
    auto request = decodeRequest(message->data);
    if (!request) return std::nullopt;
    return *request;
  }

  // The id and port are the node's real ones, so another node can dial it from this description.
  NodeInfo infoOf(TopicNode& node) {
    return NodeInfo{
        .id = peerIdBase58(node.node->id()), .iP = "127.0.0.1", .port = portOf(node.host())};
  }

  // Declared before the nodes and therefore destroyed after them, so the capture is in place for
  // as long as they live.
  MainLogCapture log_;
  std::string savedIP_;
  std::unique_ptr<TopicNode> a_;
  std::unique_ptr<TopicNode> b_;
};

TEST_F(DiscoverTest, SendersPublishOwnNodeInfo) {
  const NodeInfo own{
      .id = peerIdBase58(a_->node->id()), .iP = "127.0.0.1", .port = portOf(a_->host())};
  sendDiscoverNodeRequest(a_->ps(), a_->node->id(), publicIP, *own.port);
  // Whole requests are compared, so a field filled in by mistake, such as the answer's info in a
  // request, also fails the test.
  EXPECT_EQ(nextOn(*a_), (Request{.type = DISCOVER_NODE, .discoverNode = own}));
  sendDiscoverNodeResponse(a_->ps(), a_->node->id(), publicIP, *own.port);
  EXPECT_EQ(nextOn(*a_), (Request{.type = DISCOVER_NODE_RESPONSE, .discoverNodeResponse = own}));
  EXPECT_EQ(log_.text(),
            "[INFO] Sending out discover request\n"
            "[DEBUG] Sending out discover response\n");
}

// The announcement is handed straight to the handler instead of travelling over the topic. The
// peer count is logged after the dial, so it already includes b_ and reads 1.
TEST_F(DiscoverTest, AnnouncementConnectsCountsAndAnswers) {
  const NodeInfo announced = infoOf(*b_);
  pubsubResponseDiscoverNode({}, b_->node->id().bytes(), announced, a_->ps(), a_->host());
  EXPECT_TRUE(connected(a_->host(), b_->node->id()));
  const auto answer = nextOn(*a_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, DISCOVER_NODE_RESPONSE);
  EXPECT_EQ(answer->discoverNodeResponse->id, peerIdBase58(a_->node->id()));
  EXPECT_EQ(log_.text(), "[DEBUG] A new node " + *announced.id +
                             " with 127.0.0.1:" + *announced.port +
                             " joined network.\n"
                             "[DEBUG] Connected Peer Number is 1\n"
                             "[DEBUG] Sending out discover response\n");
}

TEST_F(DiscoverTest, AnswerConnectsWithoutAnsweringAgain) {
  const NodeInfo answered = infoOf(*b_);
  pubsubResponseDiscoverNodeResponse({}, {}, answered, a_->host());
  EXPECT_TRUE(connected(a_->host(), b_->node->id()));
  // An answer must end the exchange. If it drew another answer, two nodes would go on replying to
  // each other.
  EXPECT_FALSE(nextOn(*a_, 300ms));
  EXPECT_EQ(log_.text(), "[DEBUG] There is a node " + *answered.id +
                             " with 127.0.0.1:" + *answered.port +
                             " on the network.\n"
                             "[DEBUG] Connected Peer Number is 1\n");
}

TEST_F(DiscoverTest, UnusableNodeInfoIsLoggedCountedAndStillAnswered) {
  const NodeInfo cases[] = {
      NodeInfo{.id = "", .iP = "", .port = ""},
      NodeInfo{.id = "notbase58!", .iP = "127.0.0.1", .port = "4001"},
      NodeInfo{.id = peerIdBase58(b_->node->id()), .iP = "300.1.1.1", .port = "4001"},
      NodeInfo{},  // absent fields read as empty
  };
  for (const auto& info : cases) {
    // A fresh capture for each row, so that the single error line expected below belongs to this
    // row alone.
    MainLogCapture log;
    pubsubResponseDiscoverNode({}, {}, info, a_->ps(), a_->host());
    EXPECT_EQ(testing::linesWith(log.text(), "[ERROR] Invalid multi address").size(), 1u)
        << log.text();
    EXPECT_TRUE(log.contains("[DEBUG] Connected Peer Number is 0\n"));
    EXPECT_TRUE(log.contains("[DEBUG] Sending out discover response\n"));
    // Reading the answer also takes it off the subscription, so the next row cannot mistake it for
    // its own.
    const auto answer = nextOn(*a_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, DISCOVER_NODE_RESPONSE);
  }
}

// What each mode installs for the two discovery kinds: a service node hands
// them to its discovery worker (which connects and answers off the
// dispatcher), a client skips them with one Debug line each.
TEST_F(DiscoverTest, ServiceModeHandsDiscoveryToItsWorkerAndClientModeSkipsIt) {
  const std::string ip = "127.0.0.1";
  const std::string serverPath;
  const p2p::Bytes author = b_->node->id().bytes();
  const DispatchContext context{.stop = {},
                                .ps = a_->ps(),
                                .host = a_->host(),
                                .publicIP = ip,
                                .mirlServerPath = serverPath,
                                .author = author};
  const NodeInfo announced = infoOf(*b_);

  const DispatchHandlers client = clientModeHandlers();
  client.discoverNode(context, announced);
  client.discoverNodeResponse(context, announced);
  EXPECT_EQ(log_.text(),
            "[DEBUG] skip discover node message for client mode.\n"
            "[DEBUG] skip discover node response message for client mode.\n");

  static DiscoveryWorker& worker = *new DiscoveryWorker(16, 1);
  const DispatchHandlers service = serviceModeHandlers(worker);
  service.discoverNode(context, announced);
  EXPECT_TRUE(eventually([&] { return connected(a_->host(), b_->node->id()); }));
  const auto answer = nextOn(*a_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, DISCOVER_NODE_RESPONSE);
  EXPECT_TRUE(log_.contains("[DEBUG] A new node " + *announced.id + " with 127.0.0.1:" +
                            *announced.port + " joined network.\n"));
  // The job's last line: nothing of it runs once the test ends.
  EXPECT_TRUE(eventually([&] { return log_.contains("[DEBUG] Sending out discover response\n"); }));
}

TEST_F(DiscoverTest, LoopAnnouncesAfterTheFirstWaitThenOnEveryTickUntilCancelled) {
  testing::TempFolder logs;
  const std::string savedFolder = logFolderPath;
  // Set before the thread starts and restored only after it is joined, so the path does not change
  // while the loop runs.
  logFolderPath = logs.path();
  std::jthread loop([this](std::stop_token ctx) {
    discoverServiceLoopWithTiming(ctx, a_->host(), a_->ps(), DiscoverTiming{300ms, 400ms});
  });
  int announcements = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (announcements < 3 && std::chrono::steady_clock::now() < deadline) {
    const auto request = nextOn(*a_, 1s);
    // An idle second or a message of another type is not counted; the loop just reads on until the
    // deadline.
    if (request && request->type == DISCOVER_NODE) ++announcements;
  }
  loop.request_stop();
  loop.join();
  logFolderPath = savedFolder;
  // Checked only after the folder is restored, since a failed assertion leaves the test at once.
  ASSERT_EQ(announcements, 3);

  std::vector<std::string> messages;
  for (const auto& line : testing::linesWith(
           testing::readWholeFile(logs / "mirl-p2p-node-discover.log"), "level=debug")) {
    messages.push_back(line.substr(line.find(" msg=") + 5));
  }
  // One start line, three pairs of query lines and one halting line make 8. There may be more if
  // another query ran before the stop.
  ASSERT_GE(messages.size(), 8u);
  EXPECT_EQ(messages.front(), "\"Start discover service loop\"");
  EXPECT_EQ(messages.back(), "\"Discover service halting\"");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i],
              i % 2 == 1 ? "\"Start discover node query\"" : "\"Complete discover node query\"");
  }
  const auto sent = testing::linesWith(log_.text(), "[INFO] Sending out discover request");
  // Without the first and last line, two file lines stand for one query: 8 lines give (8 - 2) / 2
  // = 3 requests in the main log.
  EXPECT_EQ(sent.size(), (messages.size() - 2) / 2);
}

}  // namespace
}  // namespace mirl
