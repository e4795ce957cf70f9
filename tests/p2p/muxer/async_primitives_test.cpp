/*
 * Tests for primitives that coroutines wait on or read through: a signal, a bounded queue, a
 * buffered frame reader and a chunked byte queue. Apart from the chunk queue test, which needs no
 * event loop, each test owns an io_context that advances only while runFor or runTask drives it,
 * so the test decides when a waiter gets to run. Coroutines hand their results back through
 * references to test locals, through a completion handler or as the value of runTask.
 */
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/muxer/loopback.hpp"
#include "p2p/net/async_queue.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/chunk_queue.hpp"
#include "p2p/net/buffered_reader.hpp"

namespace p2p {
namespace {

namespace asio = boost::asio;
using testing::runFor;
using testing::runTask;
using namespace std::chrono_literals;

// Rechecks the flag after each wake-up, so a notification alone does not raise the count. The
// referenced objects must outlive the suspended coroutine.
Task<void> waitAndCount(AsyncSignal& signal, bool& flag, int& woken) {
  while (!flag) co_await signal.wait();
  ++woken;
}

TEST(AsyncSignal, WakesEveryWaiterOnlyWhenTheirConditionHolds) {
  asio::io_context io;
  AsyncSignal signal(io.get_executor());
  bool ready = false;
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, waitAndCount(signal, ready, woken), asio::detached);
  // The spawned coroutines reach wait() only once the loop runs; without this, the notification
  // below would find nobody waiting.
  runFor(io, 20ms);
  signal.notifyAll();  // spurious for them: the flag is still false
  runFor(io, 20ms);
  EXPECT_EQ(woken, 0);
  ready = true;
  signal.notifyAll();
  runFor(io, 20ms);
  EXPECT_EQ(woken, 3);
}

Task<int> waitWithDeadline(AsyncSignal& signal, std::chrono::milliseconds timeout) {
  const bool notified = co_await signal.waitUntil(std::chrono::steady_clock::now() + timeout);
  co_return notified ? 1 : 0;
}

TEST(AsyncSignal, WaitUntilReportsTimeoutOrNotification) {
  asio::io_context io;
  AsyncSignal signal(io.get_executor());
  EXPECT_EQ(runTask(io, waitWithDeadline(signal, 30ms)), 0);

  asio::steady_timer later(io, 10ms);
  later.async_wait([&](const boost::system::error_code&) { signal.notifyAll(); });
  // The 5s limit is shorter than the 10s wait, so a lost notification shows up as an unfinished
  // task.
  EXPECT_EQ(runTask(io, waitWithDeadline(signal, 10s), 5s), 1);
}

Task<std::vector<int>> popAll(AsyncQueue<int>& queue) {
  std::vector<int> got;
  while (true) {
    auto item = co_await queue.pop();
    if (!item) break;
    got.push_back(*item);
  }
  co_return got;
}

TEST(AsyncQueue, BoundedFifoThatEndsConsumersOnClose) {
  asio::io_context io;
  AsyncQueue<int> queue(io.get_executor(), 2);
  std::vector<int> got;
  asio::co_spawn(io, popAll(queue),
                 [&](std::exception_ptr, std::vector<int> items) { got = std::move(items); });
  int one = 1, two = 2, three = 3;
  // The consumer is spawned but has not run yet, so these two pushes fill the capacity of 2.
  EXPECT_TRUE(queue.tryPush(one));
  EXPECT_TRUE(queue.tryPush(two));
  EXPECT_FALSE(queue.tryPush(three));  // full: refused, not blocking
  runFor(io, 20ms);
  // The consumer has taken 1 and 2 by now, which makes room for the value refused above.
  EXPECT_TRUE(queue.tryPush(three));
  runFor(io, 20ms);
  queue.close();
  int four = 4;
  EXPECT_FALSE(queue.tryPush(four));
  // After the close, pop() yields an empty item, which ends popAll and lets the handler move its
  // vector into got.
  runFor(io, 20ms);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

Task<Status> readFrames(std::shared_ptr<TcpStream> stream, std::vector<Bytes>& frames,
                        bool& cleanEnd) {
  BufferedReader reader(*stream, 16);
  while (true) {
    // Asking before the length byte tells an end between frames, which is clean, from an end
    // inside one, which readExact reports as an error.
    auto more = co_await reader.hasMore();
    if (!more) co_return more.error();
    if (!*more) break;
    std::uint8_t length = 0;
    auto got = co_await reader.readExact(std::span(&length, 1));
    if (!got) co_return got;
    Bytes frame(length);
    got = co_await reader.readExact(frame);
    if (!got) co_return got;
    frames.push_back(std::move(frame));
  }
  cleanEnd = true;
  co_return Status{};
}

TEST(BufferedReader, SplitsFramesOfAnySizeAndSeesTheEnd) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  // Frames smaller and larger than the reader's 16-byte buffer, in one write.
  Bytes wire;
  std::vector<Bytes> sent;
  for (int size : {3, 0, 40, 16, 15, 200}) {
    // The size is both length prefix and pattern seed, so it must fit in one byte. The six frames
    // make 274 payload bytes plus 6 prefixes, 280 in all.
    const auto byte = static_cast<std::uint8_t>(size);
    sent.push_back(testing::pattern(byte, byte));
    wire.push_back(byte);
    wire.insert(wire.end(), sent.back().begin(), sent.back().end());
  }
  ASSERT_TRUE(runTask(io, pair.dialer->write(wire))->ok());
  ASSERT_TRUE(runTask(io, pair.dialer->closeWrite())->ok());
  std::vector<Bytes> frames;
  bool cleanEnd = false;
  auto status = runTask(io, readFrames(pair.listener, frames, cleanEnd));
  ASSERT_TRUE(status && status->ok()) << status->message();
  EXPECT_TRUE(cleanEnd);
  EXPECT_EQ(frames, sent);
}

TEST(BufferedReader, EndInsideAFrameIsAnError) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  // The prefix promises 10 bytes but only 3 follow, so hasMore succeeds and the second readExact
  // meets the end.
  const Bytes wire = {10, 1, 2, 3};
  ASSERT_TRUE(runTask(io, pair.dialer->write(wire))->ok());
  ASSERT_TRUE(runTask(io, pair.dialer->closeWrite())->ok());
  std::vector<Bytes> frames;
  bool cleanEnd = false;
  auto status = runTask(io, readFrames(pair.listener, frames, cleanEnd));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->ok());
  EXPECT_FALSE(cleanEnd);
}

}  // namespace
}  // namespace p2p

TEST(ChunkQueue, ReadsAcrossChunkBoundariesAndStartsCleanAfterClear) {
  p2p::ChunkQueue queue;
  queue.push(p2p::Bytes{1, 2, 3});
  queue.push(p2p::Bytes{});
  queue.push(p2p::Bytes{4, 5});
  EXPECT_EQ(queue.size(), 5u);

  std::array<std::uint8_t, 2> two{};
  ASSERT_EQ(queue.take(two), 2u);
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{1, 2}));
  std::array<std::uint8_t, 8> rest{};
  // Asks for 8 but gets the 3 that are left: the tail of the first chunk, nothing from the empty
  // one, then 4 and 5.
  ASSERT_EQ(queue.take(rest), 3u);
  EXPECT_EQ((std::array<std::uint8_t, 3>{rest[0], rest[1], rest[2]}),
            (std::array<std::uint8_t, 3>{3, 4, 5}));
  EXPECT_TRUE(queue.empty());

  // A clear in the middle of a chunk must not leave an offset behind.
  queue.push(p2p::Bytes{6, 7, 8});
  ASSERT_EQ(queue.take(std::span(two).first(1)), 1u);
  queue.clear();
  queue.push(p2p::Bytes{9, 10});
  // An offset of 1 surviving the clear would make this read start at 10 and return one byte.
  ASSERT_EQ(queue.take(two), 2u);
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{9, 10}));
}
