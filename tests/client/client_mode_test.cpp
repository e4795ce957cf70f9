/*
 * Runs the client mode against a real pubsub peer on the loopback address and checks what it
 * prints, logs and sends. While runClient holds the test thread, two reader threads do the rest:
 * the responder's publishes the canned answers to a request, and the client's passes responses to
 * pubsubResponseIDHandle. That handler updates a process-wide table, so each case needs an
 * identifier of its own. A test has to call startNetwork before runClient.
 */
#include "client/client_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "client/app_test_support.hpp"
#include "client/pubsub_nodes.hpp"
#include "client/request_app_response.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::MainLogCapture;
using testing::StdoutCapture;
using testing::TempFolder;
using testing::TopicNode;

// The printed text says 20s even with these values, so the tests can expect the fixed wording
// without waiting that long.
constexpr ClientWaits kShortWaits{1500ms, 2500ms};

struct Answer {
  std::string ip;
  std::string result;
};

// A client node joined to a responder node that answers every request with
// the given responses, in order.
class ClientModeTest : public ::testing::Test {
 protected:
  void startNetwork(std::vector<Answer> answers) {
    client_ = testing::startTopicNode();
    responder_ = testing::startTopicNode();
    ASSERT_TRUE(client_ && responder_);
    ASSERT_TRUE(testing::joinTopic(*client_, *responder_));
    client_->dispatch([](const p2p::Bytes& from, const Request& request) {
      if (request.type == RESPONSE_APP_NODE && request.responseAppNode) {
        pubsubResponseIDHandle(from, *request.responseAppNode);
      }
    });
    // answers is captured by value because the callback runs on the responder's reader thread
    // after startNetwork has returned.
    responder_->dispatch([this, answers](const p2p::Bytes&, const Request& request) {
      if (request.type == UPDATE_PEER) ++markersSeen_;
      if (request.type != REQUEST_APP_NODE || !request.requestAppNode) return;
      ++requestsSeen_;
      {
        std::lock_guard lock(mutex_);
        // The placeholder tells a missing field from one that is present but empty, which
        // NoResponseGivesTheEmptyAddress relies on.
        lastRequestAppId_ = request.requestAppNode->appId.value_or("<absent>");
      }
      for (const auto& answer : answers) {
        const Request response{
            .type = RESPONSE_APP_NODE,
            .responseAppNode = ResponseAppNode{.appId = request.requestAppNode->appId,
                                               .iP = answer.ip,
                                               .sessionTimestamp = answer.result}};
        (void)responder_->ps().publish(std::string(kTopicName), *encodeRequest(response));
      }
    });
  }

  // Destroying a node joins its reader thread, so the counters are cleared only when no callback
  // can raise them any more.
  void stopNetwork() {
    client_.reset();
    responder_.reset();
    requestsSeen_ = 0;
    markersSeen_ = 0;
  }

  // Publishes a marker from the client and waits until the responder has
  // it: what the client sent before it has arrived by then.
  bool markerArrives() {
    const Request marker{.type = UPDATE_PEER, .updatePeer = UpdatePeer{.userHandle = "marker"}};
    if (!client_->ps().publish(std::string(kTopicName), *encodeRequest(marker)).ok()) return false;
    // The exact count allows one call per started network; a second marker would make it 2 and the
    // wait would fail.
    return p2p::pubsub::testing::eventually([this] { return markersSeen_ == 1; });
  }

  std::string runClient(const std::string& path) {
    StdoutCapture out;
    clientModeWithWaits(client_->host(), client_->ps(), path, kShortWaits);
    return out.text();
  }

  MainLogCapture log_;
  TempFolder folder_;
  std::unique_ptr<TopicNode> client_;
  std::unique_ptr<TopicNode> responder_;
  std::atomic<int> requestsSeen_{0};
  std::atomic<int> markersSeen_{0};
  std::mutex mutex_;
  std::string lastRequestAppId_;

  std::string lastRequestAppId() {
    std::lock_guard lock(mutex_);
    return lastRequestAppId_;
  }
};

// Of 100, 200 and 150 the second answer wins; of 7 and 7 the later one; of an empty result and
// "x1" the first, since empty counts as 0 and "x1" is dropped as malformed.
TEST_F(ClientModeTest, PrintsTheAddressOfTheGreatestLatestResponse) {
  struct Case {
    std::vector<Answer> answers;
    std::string expectedIp;
  };
  // One network for all cases would mix their answers; each gets its own.
  const Case cases[] = {
      {{{"10.0.0.1", "100"}, {"10.0.0.2", "200"}, {"10.0.0.3", "150"}}, "10.0.0.2"},
      {{{"10.0.0.1", "7"}, {"10.0.0.2", "7"}}, "10.0.0.2"},
      {{{"10.0.0.1", ""}, {"10.0.0.2", "x1"}}, "10.0.0.1"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.expectedIp);
    stopNetwork();
    startNetwork(testCase.answers);
    const std::string cert =
        "cert of " + testCase.answers.front().ip + testCase.answers.back().result;
    const std::string path = folder_.write("app.pem", cert);
    const std::string printed = runClient(path);
    EXPECT_EQ(printed, "Wait for the result for 20s\nIP Address is " + testCase.expectedIp + "\n");
    EXPECT_EQ(requestsSeen_.load(), 1);
    EXPECT_EQ(lastRequestAppId(), cert);
  }
  EXPECT_TRUE(log_.contains("[INFO] Timer is fired.\n"));
  EXPECT_TRUE(
      log_.contains("[DEBUG] Sending out node request for " + (folder_ / "app.pem") + "\n"));
}

TEST_F(ClientModeTest, NoResponseGivesTheEmptyAddress) {
  startNetwork({});
  const std::string path = folder_.write("empty.pem", "");
  EXPECT_EQ(runClient(path), "Wait for the result for 20s\nIP Address is \n");
  EXPECT_EQ(lastRequestAppId(), "");  // present and empty
  EXPECT_TRUE(log_.contains("[DEBUG] Sha256 for appID is " +
                            getSha256FromBytes(std::string_view("")) + "\n"));
}

TEST_F(ClientModeTest, UnreadableFileSendsNothing) {
  startNetwork({{"10.0.0.1", "1"}});
  for (const std::string& path : {std::string(), folder_ / "missing.pem"}) {
    EXPECT_EQ(runClient(path), "Fail to read appId from " + path + "\n");
    EXPECT_TRUE(log_.contains("[ERROR] Fail to read appId from " + path + "\n"));
  }
  // A count of zero proves nothing while a request could still be on its way.
  ASSERT_TRUE(markerArrives());
  EXPECT_EQ(requestsSeen_.load(), 0);
}

}  // namespace
}  // namespace mirl
