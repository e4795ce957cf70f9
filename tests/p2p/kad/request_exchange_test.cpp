// One DHT request over a real loopback stream to a scripted peer: the
// answer, and every way the peer can fail it, each ending within the limit.
#include "p2p/kad/request_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "kad_test_support.hpp"
#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/muxer/loopback.hpp"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using p2p::testing::runTask;
using p2p::testing::streamPair;

// The silent peer uses up the whole limit, so this is also the least time the test takes.
constexpr auto kLimit = 300ms;

Message ofType(MessageType type) {
  Message message;
  message.type = type;
  return message;
}

// The peer's side: reads the request, then does what the case says.
enum class PeerDoes { kAnswers, kAnswersAnotherType, kSendsJunk, kClosesAtOnce, kStaysSilent };

// Runs detached, so it takes the stream by value: the parameter lives in the coroutine's frame and
// keeps the stream there for as long as the script runs. A request that cannot be read ends the
// script without a reply.
Task<void> scriptedPeer(StreamPtr stream, PeerDoes does) {
  BufferedReader reader(*stream);
  auto request = co_await readMessage(reader, kMaxMessageSize);
  if (!request || request->kind != MessageRead::Kind::kMessage) co_return;
  Bytes reply;
  switch (does) {
    case PeerDoes::kAnswers:
      // Repeats the type of the request, which is what makes it a fitting answer.
      reply = frameMessage(ofType(request->message.type));
      break;
    case PeerDoes::kAnswersAnotherType:
      // Differs from the PING that the test sends, while the frame itself is well formed.
      reply = frameMessage(ofType(MessageType::kFindNode));
      break;
    case PeerDoes::kSendsJunk:
      // Every byte has its top bit set, so the varint length at the front never comes to an end.
      reply = Bytes(12, 0xff);
      break;
    // Neither writes anything. They part below, where only the closing peer ends its side of the
    // stream.
    case PeerDoes::kClosesAtOnce:
    case PeerDoes::kStaysSilent:
      break;
  }
  if (!reply.empty()) (void)co_await stream->write(reply);
  // Until our side ends the stream (a silent peer reads until the reset).
  if (does != PeerDoes::kStaysSilent) (void)co_await stream->closeWrite();
  (void)co_await readMessage(reader, kMaxMessageSize);
}

// A coroutine of its own, so that the stream is a parameter kept in the frame. A coroutine lambda
// would read it from its closure, which may be gone by the time the task runs.
Task<Result<StreamPtr>> giveStream(StreamPtr stream) {
  co_return stream;
}

TEST(KadRequestExchange, GivesTheAnswerOrFailsWithinTheLimit) {
  struct Case {
    const char* name;
    PeerDoes does;
    const char* error;    // empty: the answer comes
    const char* warning;  // empty: nothing is logged
  };
  // The cases fall into three kinds: a fitting answer, an answer that breaks the protocol, which
  // fails with a warning, and no answer at all, which fails without one.
  const Case cases[] = {
      {"answers", PeerDoes::kAnswers, "", ""},
      {"answers another type", PeerDoes::kAnswersAnotherType, "answer of another type",
       "answer of another type"},
      {"sends junk", PeerDoes::kSendsJunk, "malformed message length", "malformed message length"},
      {"closes at once", PeerDoes::kClosesAtOnce, "stream closed without an answer", ""},
      {"stays silent", PeerDoes::kStaysSilent, "no answer from ", ""},
  };
  // Only a name for the messages: the scripted peer never checks which ID it was asked as.
  const PeerId asked = testing::peerNumber(1);
  for (const auto& c : cases) {
    // A new context and stream pair for each case, so that work left over from one cannot run into
    // the next.
    boost::asio::io_context io;
    auto streams = streamPair(io);
    std::vector<std::string> warnings;
    boost::asio::co_spawn(io, scriptedPeer(streams.listener, c.does), boost::asio::detached);
    // Taken before the exchange starts, so the time measured for the silent peer covers the whole
    // wait.
    const auto start = std::chrono::steady_clock::now();
    auto answer = runTask(
        io, exchangeRequest(
                RequestExchange{
                    .executor = io.get_executor(),
                    .limit = kLimit,
                    .open = [stream = streams.dialer](
                                std::function<bool()>) { return giveStream(stream); },
                    .warn = [&warnings](const std::string& text) { warnings.push_back(text); },
                    .log = {},
                },
                asked, ofType(MessageType::kPing)));
    // There are two layers: the outer value says whether the task gave a result at all, the inner
    // one is the exchange's own success or error.
    ASSERT_TRUE(answer.has_value()) << c.name;
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(answer->ok()) << c.name << ": " << answer->message();
      EXPECT_EQ((*answer)->type, MessageType::kPing) << c.name;
    } else {
      ASSERT_FALSE(answer->ok()) << c.name;
      EXPECT_NE(answer->message().find(c.error), std::string::npos)
          << c.name << ": " << answer->message();
    }
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      // rfind with position 0 matches only at the start, so this is a test for the prefix.
      EXPECT_EQ(warnings[0].rfind("resetting stream to " + asked.toBase58() + ": ", 0), 0u)
          << warnings[0];
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
    if (c.does == PeerDoes::kStaysSilent) {
      // The exchange must wait the limit out and not give up early on a peer that is merely slow.
      EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    }
  }
}

TEST(KadRequestExchange, AFailedOpenIsTheAnswer) {
  boost::asio::io_context io;
  auto answer = runTask(
      io, exchangeRequest(
              RequestExchange{
                  .executor = io.get_executor(),
                  .limit = kLimit,
                  .open = [](std::function<bool()>) -> Task<Result<StreamPtr>> {
                    // Fails before there is a stream, so there is nothing to reset and the warn
                    // callback must stay unused.
                    co_return makeError("no address for the peer");
                  },
                  .warn = [](const std::string&) { ADD_FAILURE() << "nothing to warn of"; },
                  .log = {},
              },
              testing::peerNumber(1), ofType(MessageType::kPing)));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  // Compared whole, not searched as above: the error of the open is passed on without any
  // addition.
  EXPECT_EQ(answer->message(), "no address for the peer");
}

}  // namespace
}  // namespace p2p::kad
