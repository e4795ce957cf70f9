// What every muxer must do, run on each of them (typed tests): many streams
// both ways at once, half-close, reset, the accept backlog and closing.
// What only one muxer does (yamux windows and pings, mplex slow readers)
// stays in that muxer's own tests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/mplex/mplex_session.hpp"
#include "p2p/muxer/loopback.hpp"
#include "p2p/muxer/muxer_scenarios.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;

// Adapters like this one give the typed tests a single start() signature, whatever the session's
// own parameters are.
struct Yamux {
  using Session = yamux::YamuxSession;
  using Config = yamux::Config;
  static std::shared_ptr<Session> start(asio::io_context& io, StreamPtr stream, MuxerRole role,
                                        Config config) {
    return Session::start(io.get_executor(), std::move(stream), role, config);
  }
};

// The role is accepted to match the other adapter but dropped, because this session's start()
// takes none.
struct Mplex {
  using Session = mplex::MplexSession;
  using Config = mplex::Config;
  static std::shared_ptr<Session> start(asio::io_context& io, StreamPtr stream, MuxerRole,
                                        Config config) {
    return Session::start(io.get_executor(), std::move(stream), config);
  }
};

// Fixture shared by the typed tests: it owns the loop and closes whatever connect() opened, so a
// test that stops at a failed assertion still cleans up.
template <typename M>
class MuxerConformance : public ::testing::Test {
 protected:
  struct Sessions {
    std::shared_ptr<typename M::Session> dialer;
    std::shared_ptr<typename M::Session> listener;
  };

  // Starts a session on each end of a fresh loopback pair, both with the same config, and records
  // them for TearDown.
  Sessions connect(typename M::Config config = {}) {
    auto pair = streamPair(io_);
    Sessions sessions{M::start(io_, pair.dialer, MuxerRole::kInitiator, config),
                      M::start(io_, pair.listener, MuxerRole::kResponder, config)};
    opened_.push_back(sessions.dialer);
    opened_.push_back(sessions.listener);
    return sessions;
  }

  void TearDown() override {
    for (auto& session : opened_) session->close();
    // Closing may leave handlers queued on the loop; this gives them time to run while the
    // sessions and io_ still exist.
    runFor(io_, 20ms);
  }

  // Declared before opened_ so that it is destroyed after it: members go in reverse order, and the
  // sessions run on this context.
  asio::io_context io_;
  std::vector<MuxedConnectionPtr> opened_;
};

using Muxers = ::testing::Types<Yamux, Mplex>;

class MuxerNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    // Every type other than Yamux is named "Mplex", so a third entry in Muxers needs its own
    // branch here.
    return std::is_same_v<T, Yamux> ? "Yamux" : "Mplex";
  }
};

TYPED_TEST_SUITE(MuxerConformance, Muxers, MuxerNames);

// Reports only the byte count or the error. The buffer lives in the coroutine frame, so it stays
// valid while the read is suspended.
Task<Result<std::size_t>> readOnce(StreamPtr stream) {
  std::array<std::uint8_t, 16> buffer{};
  co_return co_await stream->readSome(buffer);
}

TYPED_TEST(MuxerConformance, StreamsOpenedByBothSidesAtOnceEchoTheirData) {
  auto sessions = this->connect();
  auto& io = this->io_;
  asio::co_spawn(io, echoService(sessions.listener), asio::detached);
  asio::co_spawn(io, echoService(sessions.dialer), asio::detached);
  // Some far beyond a yamux window or an mplex message, some empty.
  auto sizes = [](int i) {
    // For example, i = 10 gives 1048581 bytes, i = 1 gives 997, and i = 21 gives 20937 % 20000 =
    // 937.
    return static_cast<std::size_t>(i % 10 == 0 ? 1024 * 1024 + 5 : i * 997 % 20000);
  };
  std::shared_ptr<Tally> fromDialer;
  // Runs in the background on the same loop that runTask drives below, so clients on both sides
  // are active together.
  asio::co_spawn(io, manyEchoClients(sessions.dialer, 60, sizes),
                 [&](std::exception_ptr, std::shared_ptr<Tally> t) { fromDialer = t; });
  auto fromListener = runTask(io, manyEchoClients(sessions.listener, 60, sizes));
  ASSERT_TRUE(fromListener);
  // The dialer's clients may finish after the listener's, so the loop keeps running until their
  // tally arrives. If that coroutine throws, the pointer stays null and the assertion fails once
  // the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fromDialer && std::chrono::steady_clock::now() < deadline) runFor(io, 10ms);
  ASSERT_TRUE(fromDialer);
  EXPECT_EQ(fromDialer->good, 60) << fromDialer->firstError;
  EXPECT_EQ((*fromListener)->good, 60) << (*fromListener)->firstError;
  // The last closing messages may still be in transit when the clients finish, and both counts
  // must reach zero.
  runFor(io, 50ms);
  // Streams closed both ways are forgotten on both sides.
  EXPECT_EQ(sessions.dialer->streamCount(), 0u);
  EXPECT_EQ(sessions.listener->streamCount(), 0u);
}

// Plays both ends in one coroutine, so the order matters: a must close its write side before b is
// read, since readAll returns only at end of stream or on an error. The reply then travels towards
// the side that has already finished writing. Each mismatch becomes an error whose message names
// the step.
Task<Status> halfCloseExchange(StreamPtr a, StreamPtr b) {
  auto written = co_await a->write(asBytes("question"));
  if (!written) co_return written;
  auto closedA = co_await a->closeWrite();
  if (!closedA) co_return closedA;
  auto asked = co_await readAll(b);
  if (!asked) co_return asked.error();
  if (toString(*asked) != "question") co_return makeError("b read " + toString(*asked));
  auto replied = co_await b->write(asBytes("answer"));
  if (!replied) co_return replied;
  auto closedB = co_await b->closeWrite();
  if (!closedB) co_return closedB;
  auto answered = co_await readAll(a);
  if (!answered) co_return answered.error();
  if (toString(*answered) != "answer") co_return makeError("a read " + toString(*answered));
  auto late = co_await a->write(asBytes("late"));
  // Here success is the failure: a closed its write side at the start, so this write must be
  // refused.
  if (late) co_return makeError("write after close worked");
  co_return Status{};
}

TYPED_TEST(MuxerConformance, HalfCloseKeepsTheOtherDirectionOpen) {
  auto sessions = this->connect();
  auto& io = this->io_;
  auto a = runTask(io, sessions.dialer->openStream());
  auto b = runTask(io, sessions.listener->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  // The first star unwraps runTask's optional and the second the Result inside it; the assertion
  // above has checked both layers.
  auto result = runTask(io, halfCloseExchange(**a, **b));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->message();
  runFor(io, 20ms);
  EXPECT_EQ(sessions.dialer->streamCount(), 0u);
  EXPECT_EQ(sessions.listener->streamCount(), 0u);
}

// Whether data waits at the reader or the reader waits for data, a reset
// fails both ends: it is not an end of stream.
TYPED_TEST(MuxerConformance, ResetFailsBothEndsAndDropsTheStream) {
  auto sessions = this->connect();
  auto& io = this->io_;
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "data queued at the reader" : "reader waiting");
    auto a = runTask(io, sessions.dialer->openStream());
    auto b = runTask(io, sessions.listener->acceptStream());
    ASSERT_TRUE(a && a->ok() && b && b->ok());
    // Filled by the background reader in one round and by a direct read in the other, so the
    // checks at the end serve both.
    std::optional<Result<std::size_t>> pending;
    if (queued) {
      ASSERT_TRUE(runTask(io, (**a)->write(asBytes("dropped")))->ok());
      runFor(io, 20ms);
    } else {
      // The lambda captures nothing and takes the stream and the output as parameters. Parameters
      // are kept in the coroutine frame, while captures would die with the temporary lambda before
      // the coroutine resumes.
      asio::co_spawn(
          io,
          [](StreamPtr s, std::optional<Result<std::size_t>>& out) -> Task<void> {
            out.emplace(co_await readOnce(s));
          }(**b, pending),
          asio::detached);
      runFor(io, 20ms);
      // Shows that the read is really suspended before the reset, otherwise this round would not
      // test a waiting reader.
      ASSERT_FALSE(pending.has_value());
    }

    (**a)->reset();
    auto local = runTask(io, readOnce(**a));
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->ok());
    if (queued) {
      // Gives the reset time to arrive before the read starts; a read that came first could be
      // answered with the queued bytes.
      runFor(io, 50ms);
      pending = runTask(io, readOnce(**b));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!pending && std::chrono::steady_clock::now() < deadline) runFor(io, 10ms);
    }
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->ok());
    // The error kind matters as well as the failure, so that a caller can tell a reset from other
    // errors.
    EXPECT_TRUE(pending->is(ErrorKind::kReset)) << pending->message();
    auto late = runTask(io, (**b)->write(asBytes("x")));
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->ok());
    EXPECT_EQ(sessions.dialer->streamCount(), 0u);
    EXPECT_EQ(sessions.listener->streamCount(), 0u);
  }
  // Two resets have passed over this connection by now; each may end its own stream but not the
  // session.
  EXPECT_FALSE(sessions.dialer->isClosed());
  EXPECT_FALSE(sessions.listener->isClosed());
}

TYPED_TEST(MuxerConformance, StreamsBeyondTheBacklogAreRefusedNotFatal) {
  typename TypeParam::Config config;
  // The listener accepts nothing while three streams are opened, so the third goes one past this
  // limit.
  config.acceptBacklog = 2;
  auto sessions = this->connect(config);
  auto& io = this->io_;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = runTask(io, sessions.dialer->openStream());
    // Opening succeeds even for the stream that will be refused; the dialer learns of the refusal
    // only when it reads.
    ASSERT_TRUE(s && s->ok());
    streams.push_back(**s);
  }
  // The third was refused with a reset; the first two wait to be accepted.
  auto refused = runTask(io, readOnce(streams[2]));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());
  for (int i = 0; i < 2; ++i) {
    auto accepted = runTask(io, sessions.listener->acceptStream());
    // The refusal must not cost the two earlier streams their places in the backlog.
    ASSERT_TRUE(accepted && accepted->ok());
  }
  EXPECT_FALSE(sessions.listener->isClosed());
}

TYPED_TEST(MuxerConformance, CloseEndsStreamsAndTheConnectionOnBothSides) {
  auto sessions = this->connect();
  auto& io = this->io_;
  auto a = runTask(io, sessions.dialer->openStream());
  auto b = runTask(io, sessions.listener->acceptStream());
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  // Sends data across first, so the failures after the close cannot come from a stream that never
  // worked.
  ASSERT_TRUE(runTask(io, (**a)->write(asBytes("words")))->ok());
  std::array<std::uint8_t, 64> buffer{};
  auto got = runTask(io, (**b)->readSome(buffer));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(toString(ByteView(buffer).first(**got)), "words");

  sessions.dialer->close();
  // Checked without running the loop in between: close() must take effect locally at once.
  EXPECT_TRUE(sessions.dialer->isClosed());
  EXPECT_FALSE(runTask(io, sessions.dialer->openStream())->ok());
  // Also serves as the wait for the peer: it drives the loop until the dialer's close reaches the
  // listener and fails the accept, which is why isClosed() is checked only afterwards.
  auto accept = runTask(io, sessions.listener->acceptStream(), 5s);
  ASSERT_TRUE(accept);
  EXPECT_FALSE(accept->ok());
  EXPECT_TRUE(sessions.listener->isClosed());
  auto after = runTask(io, (**b)->readSome(buffer), 5s);
  ASSERT_TRUE(after);
  // A stream cut off by the session's close must give an error, not a count of 0, which would read
  // as a normal end of stream.
  EXPECT_FALSE(after->ok());
}

}  // namespace
}  // namespace p2p::testing
