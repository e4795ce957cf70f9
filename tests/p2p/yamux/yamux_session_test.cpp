// Yamux alone: flow-control windows, pings, GoAway and acknowledgements.
// What every muxer does is in the muxer conformance tests.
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

  // close() leaves work for the io_context, so it runs a little longer to let the sessions'
  // coroutines finish before the fixture goes away.
  void TearDown() override {
    for (auto& session : opened_) session->close();
    runFor(io_, 20ms);
  }

  asio::io_context io_;
  // Declared after io_ and so destroyed before it; the sessions' handles are released while the
  // io_context still exists.
  std::vector<std::shared_ptr<YamuxSession>> opened_;
};

// Reports progress through `written`, which must outlive the coroutine. `total` has to be a
// multiple of 16 KiB, since subspan requires the whole step to lie inside the data.
Task<void> writeInSteps(StreamPtr stream, std::size_t total, std::size_t& written) {
  // Lives in the coroutine frame, so the views passed to write stay valid while it is suspended.
  const Bytes data = testing::pattern(total, 42);
  for (std::size_t offset = 0; offset < total; offset += 16 * 1024) {
    auto sent = co_await stream->write(ByteView(data).subspan(offset, 16 * 1024));
    if (!sent) co_return;
    // Moves on only after write has returned, so a writer held back by flow control shows up as a
    // number that stops growing.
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

  // Far more than the initial window, so the writer cannot finish without a reader.
  constexpr std::size_t kTotal = 8 * 1024 * 1024;
  std::size_t written = 0;
  asio::co_spawn(io_, writeInSteps(**stream, kTotal, written), asio::detached);
  runFor(io_, 300ms);
  // Nobody reads: the writer stops at the initial window.
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, kInitialWindow);

  // Reading gives window back to the writer, which then resumes. readAll ends when closeWrite,
  // called after the last step, reaches this side; that is why `written` must equal kTotal below.
  auto received = runTask(io_, testing::readAll(**accepted));
  ASSERT_TRUE(received && received->ok()) << received->message();
  EXPECT_EQ(written, kTotal);
  EXPECT_EQ(**received, testing::pattern(kTotal, 42));
}

// Passes everything through and notes the largest single write.
class WriteSizeRecorder : public Stream {
 public:
  explicit WriteSizeRecorder(StreamPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    co_return co_await inner_->readSome(buffer);
  }
  Task<Status> write(ByteView data) override {
    // Noted before the data is passed on, so a write that fails still counts. The session writes
    // to this as its transport, so the sizes are those of its joined frames and not of the
    // application's 16 KiB steps.
    largest = std::max(largest, data.size());
    co_return co_await inner_->write(data);
  }
  Task<Status> closeWrite() override { co_return co_await inner_->closeWrite(); }
  void reset() override { inner_->reset(); }
  std::size_t largest = 0;

 private:
  StreamPtr inner_;
};

// Writes join a quarter of the initial window until the peer grants more
// room; then they grow (fewer secured frames and system calls per byte),
// never past what the peer's window allows.
TEST_F(YamuxTest, WritesGrowOnlyWithThePeersWindow) {
  // Taken from a default Config because the client below is started with one; the bounds follow
  // the defaults if these change.
  const std::size_t initialBatch = Config{}.writeLimits.maxBatchBytes;
  struct Case {
    std::uint32_t peerMaxWindow;
    std::size_t atLeast;  // the largest write
    std::size_t atMost;   // a frame alone may pass a limit by its header
  };
  // The two ranges do not overlap. With a peer that never grants more than the initial window,
  // writes stay at or below initialBatch plus a header. With a larger grant, at least one write
  // must be a byte or more above that, so a batch that never grows fails the second case.
  const Case cases[] = {
      {kInitialWindow, 0, initialBatch + kHeaderSize},
      {kMaxReceiveWindow, initialBatch + kHeaderSize + 1,
       Config{}.maxGrownBatchBytes + kHeaderSize},
  };
  for (const auto& [peerMaxWindow, atLeast, atMost] : cases) {
    SCOPED_TRACE(peerMaxWindow);
    auto pair = testing::streamPair(io_);
    // Wraps the client's side only, since that is the side that sends the bulk data.
    auto recorder = std::make_shared<WriteSizeRecorder>(pair.dialer);
    Config peer;
    // Only the server's limit changes. The client has to learn of the larger window from the
    // updates it receives.
    peer.maxReceiveWindow = peerMaxWindow;
    auto client = YamuxSession::start(io_.get_executor(), recorder, MuxerRole::kInitiator);
    auto server =
        YamuxSession::start(io_.get_executor(), pair.listener, MuxerRole::kResponder, peer);
    opened_.push_back(client);
    opened_.push_back(server);
    auto stream = runTask(io_, client->openStream());
    ASSERT_TRUE(stream && stream->ok());
    auto accepted = runTask(io_, server->acceptStream());
    ASSERT_TRUE(accepted && accepted->ok());

    // Long enough for window updates to arrive and the batches to grow while data is still
    // flowing.
    constexpr std::size_t kTotal = 32 * 1024 * 1024;
    std::size_t written = 0;
    asio::co_spawn(io_, writeInSteps(**stream, kTotal, written), asio::detached);
    auto received = runTask(io_, testing::readAll(**accepted), 60s);
    ASSERT_TRUE(received && received->ok()) << received->message();
    EXPECT_EQ((*received)->size(), kTotal);
    EXPECT_GE(recorder->largest, atLeast);
    EXPECT_LE(recorder->largest, atMost);
  }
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
  // The other socket stays open inside `sockets` and is never read. The ping therefore ends by its
  // own deadline, not by a closed connection, and the kTimeout check tells the two apart.
  auto lonely = YamuxSession::start(io_.get_executor(),
                                    std::make_shared<TcpStream>(std::move(sockets.dialer)),
                                    MuxerRole::kInitiator);
  opened_.push_back(lonely);
  auto silent = runTask(io_, lonely->ping(100ms));
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->ok());
  EXPECT_TRUE(silent->is(ErrorKind::kTimeout)) << silent->message();
}

TEST_F(YamuxTest, CloseSendsGoAwayAndEndsEverything) {
  auto sessions = connect();
  auto a = runTask(io_, sessions.client->openStream());
  auto b = runTask(io_, sessions.server->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  // Data written before close still reaches the reader, then the stream ends.
  ASSERT_TRUE(runTask(io_, (**a)->write(asBytes("last words")))->ok());
  // Lets the write reach the server before the close, so the test does not depend on close()
  // flushing data.
  runFor(io_, 20ms);
  sessions.client->close();
  // Closed at once, before the io_context runs again, so opening a stream must fail without any
  // answer from the peer.
  EXPECT_TRUE(sessions.client->isClosed());
  EXPECT_FALSE(runTask(io_, sessions.client->openStream())->ok());

  std::array<std::uint8_t, 64> buffer{};
  // The bytes had arrived before the session ended and must still be readable. Only a read after
  // them, at the end of the test, may fail.
  auto got = runTask(io_, (**b)->readSome(buffer));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(toString(ByteView(buffer).first(**got)), "last words");
  // This runs the io_context until the server has noticed the end of the session, so isClosed()
  // can be checked right after.
  auto accept = runTask(io_, sessions.server->acceptStream(), 5s);
  ASSERT_TRUE(accept);
  EXPECT_FALSE(accept->ok());
  EXPECT_TRUE(sessions.server->isClosed());
  auto after = runTask(io_, (**b)->readSome(buffer));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->ok());
}

TEST_F(YamuxTest, OpeningWaitsForAcknowledgements) {
  Config config;
  // The third openStream has to wait, because two streams are already open without an
  // acknowledgement.
  config.maxUnacknowledged = 2;
  auto sessions = connect(config);
  int opened = 0;
  // The lambda captures nothing and gets its state as parameters: those are kept in the coroutine
  // frame, whereas captures would be lost with the lambda object.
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
  // Accepting one stream acknowledges it. That takes the waiting count from 2 to 1, below the
  // limit, and the third open goes through.
  ASSERT_TRUE(runTask(io_, sessions.server->acceptStream())->ok());
  runFor(io_, 50ms);
  EXPECT_EQ(opened, 3);
}

}  // namespace
}  // namespace p2p::yamux
