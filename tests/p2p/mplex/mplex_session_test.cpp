// Mplex alone: how it bounds what a slow reader may leave buffered. What
// every muxer does is in the muxer conformance tests.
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
  // Joins two sessions over one loopback pair, both with the same config, and records them in
  // opened_ so that TearDown can close them even when a test stops at a failed ASSERT.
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
    // Closing may leave coroutines to wind down, so the context runs a little longer before it is
    // destroyed.
    runFor(io_, 20ms);
  }

  // Declared before opened_, so it is destroyed after it: the fixture's session references are
  // released while the context still exists.
  asio::io_context io_;
  std::vector<std::shared_ptr<MplexSession>> opened_;
};

// Takes the stream by value, so the coroutine frame keeps it alive while the read is suspended.
Task<Result<std::size_t>> readOnce(StreamPtr stream) {
  std::array<std::uint8_t, 16> buffer{};
  co_return co_await stream->readSome(buffer);
}

TEST_F(MplexTest, SlowReaderIsResetAfterTheGracePeriod) {
  Config config;
  // The bound is a quarter of the largest message, so a single full message is enough to exceed
  // it.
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
  // 600ms leaves ample room after the 200ms grace, so the reset has happened before the checks
  // below.
  runFor(io_, 600ms);
  EXPECT_LE(sessions.listener->bufferedBytes(), kMaxMessageSize);
  auto overflowed = runTask(io_, readOnce(**slowIn));
  ASSERT_TRUE(overflowed);
  EXPECT_FALSE(overflowed->ok());
  // The reader has to learn of the reset as an error, not as a normal end of stream, or it would
  // take cut-off data for complete.
  EXPECT_TRUE(overflowed->is(ErrorKind::kReset)) << overflowed->message();

  // The connection and the other stream carry on.
  asio::co_spawn(io_, testing::writeAndClose(**fast, testing::pattern(100000, 2)), asio::detached);
  auto received = runTask(io_, testing::readAll(**fastIn));
  ASSERT_TRUE(received && received->ok()) << received->message();
  EXPECT_EQ(**received, testing::pattern(100000, 2));
  EXPECT_FALSE(sessions.listener->isClosed());
}

// The counterpart of the reset test: 4 MiB is far over the 128 KiB bound, but reading starts after
// about 100ms, well within the 5s grace. The paused transfer must then resume and deliver each
// byte in order.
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

}  // namespace
}  // namespace p2p::mplex
