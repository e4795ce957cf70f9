#include "p2p/mplex/mplex_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "p2p/muxer/loopback.hpp"
#include "p2p/muxer/muxer_scenarios.hpp"

namespace p2p::mplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runFor;
using testing::runTask;

struct Sessions {
  std::shared_ptr<MplexSession> dialer;
  std::shared_ptr<MplexSession> listener;
};

class MplexTest : public ::testing::Test {
 protected:
  Sessions connect(Config config = {}) {
    auto pair = testing::streamPair(io_);
    Sessions sessions{MplexSession::start(io_.get_executor(), pair.dialer, config),
                      MplexSession::start(io_.get_executor(), pair.listener, config)};
    opened_.push_back(sessions.dialer);
    opened_.push_back(sessions.listener);
    return sessions;
  }

  void TearDown() override {
    for (auto& session : opened_) session->close();
    runFor(io_, 20ms);
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<MplexSession>> opened_;
};

TEST_F(MplexTest, StreamsOpenedByBothSidesAtOnceKeepApart) {
  auto sessions = connect();
  // Both sides number their streams from 0; the flags keep them apart.
  asio::co_spawn(io_, testing::echoService(sessions.listener), asio::detached);
  asio::co_spawn(io_, testing::echoService(sessions.dialer), asio::detached);
  auto sizes = [](int i) {
    return static_cast<std::size_t>(i % 10 == 0 ? 3 * 1024 * 1024 + 5 : i * 997 % 20000);
  };
  std::shared_ptr<testing::Tally> fromDialer, fromListener;
  asio::co_spawn(io_, testing::manyEchoClients(sessions.dialer, 60, sizes),
                 [&](std::exception_ptr, std::shared_ptr<testing::Tally> t) { fromDialer = t; });
  auto tally = runTask(io_, testing::manyEchoClients(sessions.listener, 60, sizes));
  ASSERT_TRUE(tally);
  fromListener = *tally;
  while (!fromDialer) runFor(io_, 10ms);
  EXPECT_EQ(fromDialer->good, 60) << fromDialer->firstError;
  EXPECT_EQ(fromListener->good, 60) << fromListener->firstError;
  runFor(io_, 50ms);
  EXPECT_EQ(sessions.dialer->streamCount(), 0u);
  EXPECT_EQ(sessions.listener->streamCount(), 0u);
}

Task<Status> halfCloseExchange(StreamPtr a, StreamPtr b) {
  auto written = co_await a->write(asBytes("question"));
  if (!written) co_return written;
  auto closedA = co_await a->closeWrite();
  if (!closedA) co_return closedA;
  auto asked = co_await testing::readAll(b);
  if (!asked) co_return asked.error();
  if (toString(*asked) != "question") co_return makeError("b read " + toString(*asked));
  auto replied = co_await b->write(asBytes("answer"));
  if (!replied) co_return replied;
  auto closedB = co_await b->closeWrite();
  if (!closedB) co_return closedB;
  auto answered = co_await testing::readAll(a);
  if (!answered) co_return answered.error();
  if (toString(*answered) != "answer") co_return makeError("a read " + toString(*answered));
  auto late = co_await a->write(asBytes("late"));
  if (late) co_return makeError("write after close worked");
  co_return Status{};
}

TEST_F(MplexTest, HalfCloseKeepsTheOtherDirectionOpen) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.dialer->openStream());
  auto b = runTask(io_, sessions.listener->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  auto result = runTask(io_, halfCloseExchange(**a, **b));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->message();
  runFor(io_, 20ms);
  EXPECT_EQ(sessions.dialer->streamCount(), 0u);
  EXPECT_EQ(sessions.listener->streamCount(), 0u);
}

Task<Result<std::size_t>> readOnce(StreamPtr stream) {
  std::array<std::uint8_t, 16> buffer{};
  co_return co_await stream->readSome(buffer);
}

TEST_F(MplexTest, ResetFailsBothEndsAndDropsTheStream) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.dialer->openStream());
  auto b = runTask(io_, sessions.listener->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  ASSERT_TRUE(runTask(io_, (**a)->write(asBytes("dropped")))->ok());
  runFor(io_, 20ms);

  (**a)->reset();
  EXPECT_FALSE(runTask(io_, readOnce(**a))->ok());
  runFor(io_, 50ms);
  // Data still queued at b is dropped: a reset is not an end of stream.
  auto afterReset = runTask(io_, readOnce(**b));
  ASSERT_TRUE(afterReset);
  EXPECT_FALSE(afterReset->ok());
  EXPECT_NE(afterReset->message().find("reset"), std::string::npos);
  EXPECT_FALSE(runTask(io_, (**b)->write(asBytes("x")))->ok());
  EXPECT_EQ(sessions.dialer->streamCount(), 0u);
  EXPECT_EQ(sessions.listener->streamCount(), 0u);
}

TEST_F(MplexTest, SlowReaderIsResetAfterTheGracePeriod) {
  Config config;
  config.maxStreamBuffer = 256 * 1024;
  config.slowReaderGrace = 200ms;
  auto sessions = connect(config);
  auto slow = runTask(io_, sessions.dialer->openStream());
  auto fast = runTask(io_, sessions.dialer->openStream());
  auto slowIn = runTask(io_, sessions.listener->acceptStream());
  auto fastIn = runTask(io_, sessions.listener->acceptStream());
  ASSERT_TRUE(slow->ok() && fast->ok() && slowIn->ok() && fastIn->ok());

  // 3 MiB to a stream nobody reads: over its bound, paused, then reset.
  asio::co_spawn(io_, testing::writeAndClose(**slow, testing::pattern(3 << 20, 1)), asio::detached);
  runFor(io_, 600ms);
  EXPECT_LE(sessions.listener->bufferedBytes(), kMaxMessageSize);
  auto overflowed = runTask(io_, readOnce(**slowIn));
  ASSERT_TRUE(overflowed);
  EXPECT_FALSE(overflowed->ok());
  EXPECT_NE(overflowed->message().find("overflow"), std::string::npos) << overflowed->message();

  // The connection and the other stream carry on.
  asio::co_spawn(io_, testing::writeAndClose(**fast, testing::pattern(100000, 2)), asio::detached);
  auto received = runTask(io_, testing::readAll(**fastIn));
  ASSERT_TRUE(received && received->ok()) << received->message();
  EXPECT_EQ(**received, testing::pattern(100000, 2));
  EXPECT_FALSE(sessions.listener->isClosed());
}

TEST_F(MplexTest, ReaderThatCatchesUpWithinTheGraceKeepsEverything) {
  Config config;
  config.maxStreamBuffer = 128 * 1024;
  config.slowReaderGrace = 5s;
  auto sessions = connect(config);
  auto out = runTask(io_, sessions.dialer->openStream());
  auto in = runTask(io_, sessions.listener->acceptStream());
  ASSERT_TRUE(out->ok() && in->ok());
  asio::co_spawn(io_, testing::writeAndClose(**out, testing::pattern(4 << 20, 3)), asio::detached);
  runFor(io_, 100ms);
  // One message over the bound is let in; more wait.
  EXPECT_LE(sessions.listener->bufferedBytes(), kMaxMessageSize);
  auto received = runTask(io_, testing::readAll(**in));
  ASSERT_TRUE(received && received->ok()) << received->message();
  EXPECT_EQ(**received, testing::pattern(4 << 20, 3));
}

TEST_F(MplexTest, StreamsBeyondTheBacklogAreRefusedNotFatal) {
  Config config;
  config.acceptBacklog = 2;
  auto sessions = connect(config);
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = runTask(io_, sessions.dialer->openStream());
    ASSERT_TRUE(s && s->ok());
    streams.push_back(**s);
  }
  auto refused = runTask(io_, readOnce(streams[2]));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(runTask(io_, sessions.listener->acceptStream())->ok());
  EXPECT_FALSE(sessions.listener->isClosed());
}

TEST_F(MplexTest, CloseEndsStreamsOnBothSides) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.dialer->openStream());
  auto b = runTask(io_, sessions.listener->acceptStream());
  ASSERT_TRUE(a->ok() && b->ok());
  sessions.dialer->close();
  EXPECT_FALSE(runTask(io_, sessions.dialer->openStream())->ok());
  EXPECT_FALSE(runTask(io_, readOnce(**b), 5s)->ok());
  EXPECT_FALSE(runTask(io_, sessions.listener->acceptStream(), 5s)->ok());
  EXPECT_TRUE(sessions.listener->isClosed());
}

}  // namespace
}  // namespace p2p::mplex
