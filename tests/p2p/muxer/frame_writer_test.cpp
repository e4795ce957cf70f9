/*
 * Checks how a frame writer limits what it queues when the peer is slow. In the first test a
 * producer sends more than the sockets hold, stalls near the high-water mark and finishes once the
 * test reads the other end; the received bytes are then compared frame by frame. In the second,
 * control frames pile up against a peer that never reads until the writer fails. The writer shares
 * the test's io_context, so its work advances only inside runFor and runTask.
 */
#include "p2p/muxer/frame_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/muxer/loopback.hpp"

namespace p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kFrame = 256 * 1024;
constexpr int kFrames = 64;  // 16 MiB: more than loopback socket buffers hold

Task<void> produce(std::shared_ptr<FrameWriter> writer, int& queued) {
  for (int i = 0; i < kFrames; ++i) {
    auto sent = co_await writer->sendData(testing::pattern(kFrame, static_cast<std::uint8_t>(i)));
    if (!sent) co_return;
    // Counts frames the writer has accepted, not frames the peer has received; the test reads this
    // count to see the producer stall.
    ++queued;
  }
  writer->shutdown(10s);  // flushes, then closes the connection
}

TEST(FrameWriter, DataWaitsForTheReaderAndArrivesInOrder) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  int failures = 0;
  FrameWriter::Limits limits{.dataHighWater = 512 * 1024, .hardLimit = 4 * 1024 * 1024};
  auto writer = FrameWriter::start(io.get_executor(), pair.dialer, limits,
                                   [&](const std::string&) { ++failures; });
  int queued = 0;
  asio::co_spawn(io, produce(writer, queued), asio::detached);
  testing::runFor(io, 300ms);
  // The peer reads nothing yet: the producer must be held back.
  EXPECT_LT(queued, kFrames);
  // The bound is 512 KiB plus one 256 KiB frame, 768 KiB, because a frame may be let in just below
  // the mark and carry the queue past it.
  EXPECT_LE(writer->queuedBytes(), limits.dataHighWater + kFrame);
  // Control frames still go in while data waits.
  EXPECT_TRUE(writer->sendControl(Bytes{1, 2, 3}));

  // Reading frees the sockets and so releases the producer, whose shutdown ends the stream and
  // lets readAll return. The 32 MiB cap leaves room above the 16 MiB sent.
  auto received = testing::runTask(io, testing::readAll(pair.listener, 32 << 20));
  ASSERT_TRUE(received && received->ok()) << received->message();
  EXPECT_EQ(queued, kFrames);
  EXPECT_EQ(failures, 0);
  // Frames in order; the control frame sits at some frame boundary.
  const Bytes& all = **received;
  ASSERT_EQ(all.size(), kFrames * kFrame + 3);
  const Bytes control = {1, 2, 3};
  auto matchesAt = [&](std::size_t offset, const Bytes& expected) {
    return offset + expected.size() <= all.size() &&
           std::equal(expected.begin(), expected.end(),
                      all.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  std::size_t offset = 0;
  bool controlSeen = false;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes expected = testing::pattern(kFrame, static_cast<std::uint8_t>(i));
    // Tries the data frame first and skips the control bytes at most once, so a second copy or a
    // split frame fails the assertion below.
    if (!matchesAt(offset, expected) && !controlSeen && matchesAt(offset, control)) {
      offset += control.size();
      controlSeen = true;
    }
    ASSERT_TRUE(matchesAt(offset, expected)) << "frame " << i;
    offset += kFrame;
  }
  if (!controlSeen) {
    // Not met before any data frame, so it must be the last 3 bytes.
    EXPECT_TRUE(matchesAt(offset, control));
  }
}

TEST(FrameWriter, ControlOverflowFailsOnceAndRefusesMore) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  std::vector<std::string> failures;
  FrameWriter::Limits limits{.dataHighWater = 64 * 1024, .hardLimit = 1024 * 1024};
  auto writer = FrameWriter::start(io.get_executor(), pair.dialer, limits,
                                   [&](const std::string& reason) { failures.push_back(reason); });
  // The peer never reads: sockets fill, then the queue, then the hard limit.
  bool refused = false;
  for (int round = 0; round < 400 && !refused; ++round) {
    // One round offers up to 16 * 64 KiB = 1 MiB, as much as the hard limit; the run after it lets
    // the writer pass bytes to the sockets and deliver its failure callback.
    for (int i = 0; i < 16 && !refused; ++i) refused = !writer->sendControl(Bytes(64 * 1024, 7));
    testing::runFor(io, 5ms);
  }
  ASSERT_TRUE(refused);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("overflow"), std::string::npos);
  EXPECT_FALSE(writer->isOpen());
  EXPECT_FALSE(writer->sendControl(Bytes{1}));
  auto data = testing::runTask(io, writer->sendData(Bytes{1}));
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->ok());
  // The two refused sends above must not report the failure again.
  EXPECT_EQ(failures.size(), 1u);
}

}  // namespace
}  // namespace p2p
