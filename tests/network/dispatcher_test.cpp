// The dispatcher between two real nodes: what reaches which handler, what is
// skipped, what is reported, and how the loop ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "network/connect.hpp"
#include "network/network_fixture.hpp"
#include "schema/codec.hpp"
#include "support/fd_capture.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every handler call as one text, with a mark when the author is not `author`.
class Recorder {
 public:
  // `author` has to be in the same raw byte form as the id the dispatcher hands to the handlers,
  // since add compares the two directly.
  explicit Recorder(p2p::Bytes author) : author_(std::move(author)) {}

  // Each kind recorded with what its handler is given; the mode decides
  // which it keeps (client mode skips discovery).
  DispatchHandlers handlers(bool client) {
    DispatchHandlers all{
        .message = whenBodyPresent<SendMessage>([this](const DispatchContext& c,
                                                      const SendMessage& m) {
          add(c.author, "message " + m.data.value_or(""));
        }),
        .updatePeer = whenBodyPresent<UpdatePeer>([this](const DispatchContext& c,
                                                         const UpdatePeer& m) {
          add(c.author, "update " + m.userHandle.value_or(""));
        }),
        .requestAppNode = whenBodyPresent<RequestAppNode>(
            [this](const DispatchContext& c, const RequestAppNode& m) {
              add(c.author,
                  "request " + m.appId.value_or("") + " " + c.publicIP + " " + c.mirlServerPath);
            }),
        .responseAppNode = whenBodyPresent<ResponseAppNode>(
            [this](const DispatchContext& c, const ResponseAppNode& m) {
              add(c.author, "response " + *m.iP);
            }),
        .discoverNode = whenBodyPresent<NodeInfo>([this](const DispatchContext& c,
                                                         const NodeInfo& m) {
          add(c.author, "discover " + *m.port);
        }),
        .discoverNodeResponse = whenBodyPresent<NodeInfo>(
            [this](const DispatchContext& c, const NodeInfo& m) {
              add(c.author, "discovered " + *m.port);
            }),
    };
    if (client) skipDiscovery(all);
    return all;
  }

  // Waits until a call equal to `entry` is recorded.
  bool waitFor(const std::string& entry, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so a call recorded earlier counts at once.
    // The whole text must match: an entry marked "(other author)" does not satisfy a wait for the
    // plain one.
    return changed_.wait_for(lock, limit, [&] {
      return std::find(calls_.begin(), calls_.end(), entry) != calls_.end();
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Forgets the calls so far, and from now on leaves out calls that start
  // with `prefix` (probes that may still arrive late).
  void clearAndIgnore(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Clearing and setting the prefix under one lock leaves no gap in which a late probe could be
    // recorded.
    calls_.clear();
    ignored_ = prefix;
  }

 private:
  void add(const p2p::Bytes& id, std::string call) {
    {
      std::lock_guard lock(mutex_);
      // An empty prefix would match every call, hence the check for it first.
      if (!ignored_.empty() && call.rfind(ignored_, 0) == 0) return;
      calls_.push_back(id == author_ ? call : call + " (other author)");
    }
    changed_.notify_all();
  }

  p2p::Bytes author_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::string ignored_;
};

// Through the application's one publish path; true once published.
bool published(PubsubFacade& ps, const Request& request) {
  return publishReportingErrors(ps, request, WhenStopping::kReport) == Publication::kPublished;
}

// Time and ID are fixed, so two chats with the same text are equal requests whoever publishes
// them.
Request chat(const std::string& text) {
  return {.type = SEND_MESSAGE,
          .sendMessage = SendMessage{.data = text, .created = 1, .id = "0123456789"}};
}

NodeInfo nodeInfo(const std::string& port) {
  return {.id = "peer", .iP = "10.0.0.1", .port = port};
}

class Dispatcher : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    recorder_ = std::make_unique<Recorder>(a_.host->peerId().bytes());
    handlers_ = recorder_->handlers(GetParam());
    running_ = std::async(std::launch::async, [this] {
      pubsubHandler(stop_.get_token(), *b_.sub, *b_.ps, *b_.host, "203.0.113.9", "/srv/mirl",
                    handlers_);
    });
    connectToTarget({}, *a_.host, b_.loopbackAddress());
    // The topic is joined on both sides once a chat line gets across.
    bool across = false;
    for (int attempt = 0; attempt < 100 && !across; ++attempt) {
      ASSERT_TRUE(published(*a_.ps, chat("probe")));
      across = recorder_->waitFor("message probe", 100ms);
    }
    ASSERT_TRUE(across) << "no message got across";
    recorder_->clearAndIgnore("message probe");
  }
  void TearDown() override {
    stop_.request_stop();
    EXPECT_EQ(running_.wait_for(5s), std::future_status::ready) << "dispatcher did not end";
    // Closed nodes end even a dispatcher that missed the stop.
    a_.close();
    b_.close();
  }

  testing::MainLogCapture log_{LogLevel::trace, &formatMainLogLine};
  testing::TestNode a_ = testing::TestNode::start();
  testing::TestNode b_ = testing::TestNode::start();
  std::unique_ptr<Recorder> recorder_;
  DispatchHandlers handlers_;
  std::stop_source stop_;
  // Declared last and so destroyed first: the future of std::async blocks until the loop has
  // returned, while the nodes, recorder and handlers it uses still exist.
  std::future<void> running_;
};

TEST_P(Dispatcher, HandsEachKindToItsHandlerAndSkipsTheRest) {
  const bool client = GetParam();
  testing::StderrCapture stderrText;
  // Our own message comes back and is skipped.
  ASSERT_TRUE(published(*b_.ps, chat("from myself")));

  const std::vector<std::string> raw = {
      std::string("\xff\xff\xff", 3),  // not an envelope
      std::string("\x12\x00", 2),      // a body without the kind
      std::string("\x08\x09", 2),      // a kind nobody knows
      std::string("\x08\x00", 2),      // a chat kind without its body
      std::string("\x08\x04", 2),      // a discover kind without its body
  };
  for (const auto& bytes : raw)
    ASSERT_TRUE(a_.ps->publish(std::string(kTopicName), p2p::asBytes(bytes)).ok());
  const Request requests[] = {
      chat("hello"),
      {.type = UPDATE_PEER, .updatePeer = UpdatePeer{.userHandle = "Alice"}},
      {.type = REQUEST_APP_NODE, .requestAppNode = RequestAppNode{.appId = "cert"}},
      {.type = DISCOVER_NODE, .discoverNode = nodeInfo("4001")},
      {.type = DISCOVER_NODE_RESPONSE, .discoverNodeResponse = nodeInfo("4002")},
      {.type = RESPONSE_APP_NODE,
       .responseAppNode =
           ResponseAppNode{.appId = "cert", .iP = "10.0.0.2", .sessionTimestamp = "7"}},
      chat("end"),
  };
  for (const auto& request : requests) ASSERT_TRUE(published(*a_.ps, request));
  ASSERT_TRUE(recorder_->waitFor("message end", 10s));

  std::vector<std::string> expected = {"message hello", "update Alice",
                                       "request cert 203.0.113.9 /srv/mirl"};
  if (!client) expected.insert(expected.end(), {"discover 4001", "discovered 4002"});
  expected.insert(expected.end(), {"response 10.0.0.2", "message end"});
  EXPECT_THAT(recorder_->calls(), ElementsAreArray(expected));

  // Two undecodable messages, one line each; nothing else on standard error.
  const std::string err = stderrText.text();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, ::testing::HasSubstr("main.Request.type"));
  EXPECT_TRUE(log_.contains("skip message from self.\n"));
  EXPECT_EQ(log_.contains("skip discover node message for client mode.\n"), client);
  EXPECT_EQ(log_.contains("skip discover node response message for client mode.\n"), client);
}

TEST_P(Dispatcher, SameDataFromAnotherAuthorIsNotSkipped) {
  ASSERT_TRUE(published(*b_.ps, chat("twice")));
  ASSERT_TRUE(published(*a_.ps, chat("twice")));
  ASSERT_TRUE(recorder_->waitFor("message twice", 10s));
  ASSERT_TRUE(published(*a_.ps, chat("end")));
  ASSERT_TRUE(recorder_->waitFor("message end", 10s));
  EXPECT_THAT(recorder_->calls(), ElementsAre("message twice", "message end"));
}

// The names end in the mode, for example
// "Modes/Dispatcher.SameDataFromAnotherAuthorIsNotSkipped/Client" for true.
INSTANTIATE_TEST_SUITE_P(Modes, Dispatcher, ::testing::Values(false, true),
                         [](const auto& mode) { return mode.param ? "Client" : "Service"; });

TEST(DispatcherEnd, EndsQuietlyWhenTheSubscriptionEnds) {
  auto node = testing::TestNode::start();
  testing::StderrCapture stderrText;
  const DispatchHandlers none;
  auto running = std::async(std::launch::async, [&] {
    pubsubHandler({}, *node.sub, *node.ps, *node.host, "0.0.0.0", "", none);
  });
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  (void)node.ps->close();
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stderrText.text(), "");
  node.close();
}

// The one publish path: each failed step is one line on standard error,
// except a publish refused by a stopping node where the sender abandons it.
TEST(PublishReportingErrors, ReportsEachFailedStepOnceUnlessAbandonedAtTheStop) {
  auto node = testing::TestNode::start();
  const Request noBody{.type = SEND_MESSAGE, .sendMessage = SendMessage{}};  // required fields missing
  struct Case {
    const char* what;
    bool closed;
    const Request& request;
    WhenStopping whenStopping;
    Publication expected;
    bool reported;
  };
  const Request line = chat("hello");
  const Case cases[] = {
      {"published", false, line, WhenStopping::kReport, Publication::kPublished, false},
      {"not encodable", false, noBody, WhenStopping::kAbandon, Publication::kNotEncoded, true},
      {"not encodable once stopped", true, noBody, WhenStopping::kAbandon,
       Publication::kNotEncoded, true},
      {"console publish after the stop", true, line, WhenStopping::kReport,
       Publication::kNotPublished, true},
      {"background publish after the stop", true, line, WhenStopping::kAbandon,
       Publication::kNotPublished, false},
  };
  for (const auto& c : cases) {
    if (c.closed) (void)node.ps->close();
    testing::StderrCapture stderrText;
    EXPECT_EQ(publishReportingErrors(*node.ps, c.request, c.whenStopping), c.expected) << c.what;
    const std::string err = stderrText.text();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.reported ? 1 : 0) << c.what << ": " << err;
  }
  node.close();
}

}  // namespace
}  // namespace mirl
