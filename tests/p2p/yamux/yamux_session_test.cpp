#include "p2p/yamux/yamux_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/muxer/loopback.hpp"
#include "p2p/muxer/muxer_scenarios.hpp"

namespace p2p::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runFor;
using testing::runTask;

struct Sessions {
  std::shared_ptr<YamuxSession> client;  // the dialer: odd stream IDs
  std::shared_ptr<YamuxSession> server;
};

class YamuxTest : public ::testing::Test {
 protected:
  Sessions connect(Config config = {}) {
    auto pair = testing::streamPair(io_);
    Sessions sessions{
        YamuxSession::start(io_.get_executor(), pair.dialer, MuxerRole::kInitiator, config),
        YamuxSession::start(io_.get_executor(), pair.listener, MuxerRole::kResponder, config)};
    opened_.push_back(sessions.client);
    opened_.push_back(sessions.server);
    return sessions;
  }

  void TearDown() override {
    for (auto& session : opened_) session->close();
    runFor(io_, 20ms);
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<YamuxSession>> opened_;
};

class YamuxBothDirections : public YamuxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(YamuxBothDirections, ManyConcurrentStreamsEchoTheirData) {
  auto sessions = connect();
  const bool clientOpens = GetParam();
  auto opener = clientOpens ? sessions.client : sessions.server;
  auto acceptor = clientOpens ? sessions.server : sessions.client;
  asio::co_spawn(io_, testing::echoService(acceptor), asio::detached);

  // 100 streams, some far beyond the 256 KiB window, some empty.
  auto tally =
      runTask(io_, testing::manyEchoClients(opener, 100, [](int i) {
                return static_cast<std::size_t>(i % 10 == 0 ? 700 * 1024 : i * 997 % 20000);
              }));
  ASSERT_TRUE(tally);
  EXPECT_EQ((*tally)->good, 100) << (*tally)->firstError;
  runFor(io_, 50ms);
  // Streams closed both ways are forgotten on both sides.
  EXPECT_EQ(opener->streamCount(), 0u);
  EXPECT_EQ(acceptor->streamCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OpenedBy, YamuxBothDirections, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Dialer" : "Listener"; });

Task<void> writeInSteps(StreamPtr stream, std::size_t total, std::size_t& written) {
  const Bytes data = testing::pattern(total, 42);
  for (std::size_t offset = 0; offset < total; offset += 16 * 1024) {
    auto sent = co_await stream->write(ByteView(data).subspan(offset, 16 * 1024));
    if (!sent) co_return;
    written = offset + 16 * 1024;
  }
  (void)co_await stream->closeWrite();
}

TEST_F(YamuxTest, WriterWaitsForWindowWhileTheReaderIsIdle) {
  auto sessions = connect();
  auto stream = runTask(io_, sessions.client->openStream());
  ASSERT_TRUE(stream && stream->ok());
  auto accepted = runTask(io_, sessions.server->acceptStream());
  ASSERT_TRUE(accepted && accepted->ok());

  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  std::size_t written = 0;
  asio::co_spawn(io_, writeInSteps(**stream, kTotal, written), asio::detached);
  runFor(io_, 300ms);
  // Nobody reads: the writer stops at the initial window.
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, kInitialWindow);

  auto received = runTask(io_, testing::readAll(**accepted));
  ASSERT_TRUE(received && received->ok()) << received->message();
  EXPECT_EQ(written, kTotal);
  EXPECT_EQ(**received, testing::pattern(kTotal, 42));
}

Task<Status> halfCloseExchange(StreamPtr a, StreamPtr b) {
  // a says its piece and half-closes; b still answers after seeing the end.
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
  // Writing after the half-close is refused.
  auto late = co_await a->write(asBytes("late"));
  if (late) co_return makeError("write after close worked");
  co_return Status{};
}

TEST_F(YamuxTest, HalfCloseKeepsTheOtherDirectionOpen) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.client->openStream());
  auto b = runTask(io_, sessions.server->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  auto result = runTask(io_, halfCloseExchange(**a, **b));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->message();
  runFor(io_, 20ms);
  EXPECT_EQ(sessions.client->streamCount(), 0u);
  EXPECT_EQ(sessions.server->streamCount(), 0u);
}

Task<Result<std::size_t>> readOnce(StreamPtr stream) {
  std::array<std::uint8_t, 16> buffer{};
  co_return co_await stream->readSome(buffer);
}

TEST_F(YamuxTest, ResetFailsBothEndsAndDropsTheStream) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.client->openStream());
  auto b = runTask(io_, sessions.server->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());

  std::optional<Result<std::size_t>> pending;
  asio::co_spawn(
      io_,
      [](StreamPtr s, std::optional<Result<std::size_t>>& out) -> Task<void> {
        out.emplace(co_await readOnce(s));
      }(**b, pending),
      asio::detached);
  runFor(io_, 20ms);
  ASSERT_FALSE(pending.has_value());

  (**a)->reset();
  auto local = runTask(io_, readOnce(**a));
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->ok());
  runFor(io_, 50ms);
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->ok());
  EXPECT_NE(pending->message().find("reset"), std::string::npos) << pending->message();
  auto late = runTask(io_, (**b)->write(asBytes("x")));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok());
  EXPECT_EQ(sessions.client->streamCount(), 0u);
  EXPECT_EQ(sessions.server->streamCount(), 0u);
  EXPECT_FALSE(sessions.client->isClosed());
}

TEST_F(YamuxTest, PingIsAnsweredAndTimesOutWithoutAPeer) {
  auto sessions = connect();
  auto rtt = runTask(io_, sessions.client->ping(5s));
  ASSERT_TRUE(rtt);
  EXPECT_TRUE(rtt->ok()) << rtt->message();
  auto back = runTask(io_, sessions.server->ping(5s));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ok()) << back->message();

  // A socket that never answers: the ping gives up on time.
  auto sockets = testing::socketPair(io_);
  auto lonely = YamuxSession::start(io_.get_executor(),
                                    std::make_shared<TcpStream>(std::move(sockets.dialer)),
                                    MuxerRole::kInitiator);
  opened_.push_back(lonely);
  auto silent = runTask(io_, lonely->ping(100ms));
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->ok());
  EXPECT_NE(silent->message().find("timed out"), std::string::npos);
}

TEST_F(YamuxTest, CloseSendsGoAwayAndEndsEverything) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.client->openStream());
  auto b = runTask(io_, sessions.server->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  // Data written before close still reaches the reader, then the stream ends.
  ASSERT_TRUE(runTask(io_, (**a)->write(asBytes("last words")))->ok());
  runFor(io_, 20ms);
  sessions.client->close();
  EXPECT_TRUE(sessions.client->isClosed());
  EXPECT_FALSE(runTask(io_, sessions.client->openStream())->ok());

  std::array<std::uint8_t, 64> buffer{};
  auto got = runTask(io_, (**b)->readSome(buffer));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(toString(ByteView(buffer).first(**got)), "last words");
  auto accept = runTask(io_, sessions.server->acceptStream(), 5s);
  ASSERT_TRUE(accept);
  EXPECT_FALSE(accept->ok());
  EXPECT_TRUE(sessions.server->isClosed());
  auto after = runTask(io_, (**b)->readSome(buffer));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->ok());
}

TEST_F(YamuxTest, StreamsBeyondTheBacklogAreRefusedNotFatal) {
  Config config;
  config.acceptBacklog = 2;
  auto sessions = connect(config);
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = runTask(io_, sessions.client->openStream());
    ASSERT_TRUE(s && s->ok());
    streams.push_back(**s);
  }
  // The third was refused with a reset; the first two wait to be accepted.
  auto refused = runTask(io_, readOnce(streams[2]));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());
  for (int i = 0; i < 2; ++i) {
    auto accepted = runTask(io_, sessions.server->acceptStream());
    ASSERT_TRUE(accepted && accepted->ok());
  }
  EXPECT_FALSE(sessions.server->isClosed());
  EXPECT_EQ(sessions.server->streamCount(), 2u);
}

TEST_F(YamuxTest, OpeningWaitsForAcknowledgements) {
  Config config;
  config.maxUnacknowledged = 2;
  auto sessions = connect(config);
  int opened = 0;
  asio::co_spawn(
      io_,
      [](std::shared_ptr<YamuxSession> s, int& count) -> Task<void> {
        for (int i = 0; i < 3; ++i) {
          auto next = co_await s->openStream();
          if (!next) co_return;
          ++count;
        }
      }(sessions.client, opened),
      asio::detached);
  runFor(io_, 100ms);
  EXPECT_EQ(opened, 2);  // the server has not accepted (acknowledged) any yet
  ASSERT_TRUE(runTask(io_, sessions.server->acceptStream())->ok());
  runFor(io_, 50ms);
  EXPECT_EQ(opened, 3);
}

}  // namespace
}  // namespace p2p::yamux
