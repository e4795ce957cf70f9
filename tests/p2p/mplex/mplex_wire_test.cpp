// A raw socket plays the peer, to check the bytes we send and how we take
// what other implementations (and hostile peers) send.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "p2p/mplex/mplex_frame.hpp"
#include "p2p/mplex/mplex_session.hpp"
#include "p2p/muxer/loopback.hpp"
#include "p2p/net/buffered_reader.hpp"

namespace p2p::mplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runFor;
using testing::runTask;

// One frame as it appeared on the wire, with its payload copied out of the reader's buffer.
struct SeenFrame {
  std::uint64_t id;
  Flag flag;
  Bytes payload;
};

// Reads frames from the raw side until one with `last` arrives.
Task<Result<std::vector<SeenFrame>>> readFramesUntil(std::shared_ptr<TcpStream> raw, Flag last) {
  // The reader lives only for this call, so bytes it has read ahead past the wanted frame are lost
  // with it. Call this once per socket, with a flag that marks the last frame of interest.
  BufferedReader reader(*raw);
  std::vector<SeenFrame> frames;
  while (true) {
    auto header = decodeHeader(reader.buffered());
    if (!header) co_return header.error();
    // Decoding has three outcomes: an error for a bad header, an empty value when more bytes are
    // needed, and a header. Only the middle one leads to another fill, and a fill that yields
    // false means the stream ended first.
    if (!header->has_value()) {
      auto more = co_await reader.fill();
      if (!more) co_return more.error();
      if (!*more) co_return makeError("end of stream");
      continue;
    }
    // The header must be dropped first, so that the exact read starts at the payload.
    reader.consume((*header)->headerBytes);
    Bytes payload((*header)->length);
    auto got = co_await reader.readExact(payload);
    if (!got) co_return got.error();
    frames.push_back({(*header)->streamId, (*header)->flag, std::move(payload)});
    if (frames.back().flag == last) co_return frames;
  }
}

struct RawPeer {
  std::shared_ptr<TcpStream> raw;
  std::shared_ptr<MplexSession> session;
};

// Hands the dialing end to the test as a bare socket and puts a session with the default config on
// the listening end.
RawPeer rawPeer(asio::io_context& io) {
  auto pair = testing::streamPair(io);
  return {pair.dialer, MplexSession::start(io.get_executor(), pair.listener)};
}

// 2.5 MiB has to arrive as messages of at most 1 MiB, which takes three, followed by the close
// frame: four frames in all.
TEST(MplexWire, WritesAreCutIntoOneMebibyteMessages) {
  asio::io_context io;
  auto peer = rawPeer(io);
  ASSERT_TRUE(runTask(io, peer.raw->write(encodeFrame(0, Flag::kNewStream, asBytes("0"))))->ok());
  auto stream = runTask(io, peer.session->acceptStream());
  ASSERT_TRUE(stream && stream->ok());
  const Bytes data = testing::pattern(2 * kMaxMessageSize + kMaxMessageSize / 2, 9);
  // Nothing reads the raw end until both calls are done, so the write and the close have to
  // complete without a reader.
  ASSERT_TRUE(runTask(io, (**stream)->write(data))->ok());
  ASSERT_TRUE(runTask(io, (**stream)->closeWrite())->ok());

  auto frames = runTask(io, readFramesUntil(peer.raw, Flag::kCloseReceiver));
  ASSERT_TRUE(frames && frames->ok()) << frames->message();
  ASSERT_EQ((*frames)->size(), 4u);
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& frame = (**frames)[i];
    EXPECT_EQ(frame.id, 0u);
    EXPECT_EQ(frame.flag, Flag::kMessageReceiver);  // we accepted the stream
    EXPECT_LE(frame.payload.size(), kMaxMessageSize);
    joined.insert(joined.end(), frame.payload.begin(), frame.payload.end());
  }
  // Comparing the joined payloads proves that cutting neither loses nor reorders bytes.
  EXPECT_EQ(joined, data);
  EXPECT_TRUE((**frames)[3].payload.empty());
  peer.session->close();
}

TEST(MplexWire, OpeningAnnouncesTheStreamWithItsNumberAsName) {
  asio::io_context io;
  auto peer = rawPeer(io);
  auto first = runTask(io, peer.session->openStream());
  auto second = runTask(io, peer.session->openStream());
  ASSERT_TRUE(first->ok() && second->ok());
  // Closing the second stream provides the frame that ends the capture below. The first stays
  // open, so the expected sequence is new 0, new 1, close 1.
  ASSERT_TRUE(runTask(io, (**second)->closeWrite())->ok());
  auto frames = runTask(io, readFramesUntil(peer.raw, Flag::kCloseInitiator));
  ASSERT_TRUE(frames && frames->ok()) << frames->message();
  ASSERT_EQ((*frames)->size(), 3u);
  EXPECT_EQ((**frames)[0].flag, Flag::kNewStream);
  EXPECT_EQ(toString((**frames)[0].payload), "0");
  EXPECT_EQ((**frames)[1].flag, Flag::kNewStream);
  EXPECT_EQ((**frames)[1].id, 1u);
  EXPECT_EQ(toString((**frames)[1].payload), "1");
  EXPECT_EQ((**frames)[2].id, 1u);
  peer.session->close();
}

// A stream is known by its number together with the side that opened it. From the peer, an
// initiator flag refers to the stream the peer opened and a receiver flag to the one we opened, so
// both streams 0 can carry different text.
TEST(MplexWire, SameNumberOnBothSidesAreTwoStreams) {
  asio::io_context io;
  auto peer = rawPeer(io);
  auto ours = runTask(io, peer.session->openStream());  // our stream 0
  ASSERT_TRUE(ours && ours->ok());
  Bytes wire = encodeFrame(0, Flag::kNewStream, asBytes("0"));  // the peer's stream 0
  for (const auto& part :
       {encodeFrame(0, Flag::kMessageInitiator, asBytes("to the accepted")),
        encodeFrame(0, Flag::kMessageReceiver, asBytes("to the opened")),
        encodeFrame(0, Flag::kCloseInitiator), encodeFrame(0, Flag::kCloseReceiver),
        // Unknown streams are ignored, not fatal.
        encodeFrame(77, Flag::kMessageInitiator, asBytes("stray")),
        encodeFrame(78, Flag::kResetReceiver)}) {
    // Everything goes out in one write, so the session has to split the frames itself. The stray
    // ones come last, and the final isClosed check shows they did no harm.
    wire.insert(wire.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(runTask(io, peer.raw->write(wire))->ok());
  auto theirs = runTask(io, peer.session->acceptStream());
  ASSERT_TRUE(theirs && theirs->ok());
  auto toAccepted = runTask(io, testing::readAll(**theirs));
  auto toOpened = runTask(io, testing::readAll(**ours));
  ASSERT_TRUE(toAccepted->ok() && toOpened->ok());
  EXPECT_EQ(toString(**toAccepted), "to the accepted");
  EXPECT_EQ(toString(**toOpened), "to the opened");
  EXPECT_FALSE(peer.session->isClosed());
  peer.session->close();
}

// Holds raw input and a fragment expected in the close reason, which proves that the session ended
// for the intended cause and not merely ended.
struct MalformedCase {
  const char* name;
  Bytes wire;
  const char* reasonPart;
};

class MplexMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MplexMalformed, EndsTheSessionWithAnError) {
  asio::io_context io;
  auto peer = rawPeer(io);
  ASSERT_TRUE(runTask(io, peer.raw->write(GetParam().wire))->ok());
  // Ending the raw side lets the truncated inputs show up as an end of stream instead of a wait
  // for more bytes.
  ASSERT_TRUE(runTask(io, peer.raw->closeWrite())->ok());
  auto accepted = runTask(
      io,
      [](std::shared_ptr<MplexSession> s) -> Task<Status> {
        while (true) {
          auto stream = co_await s->acceptStream();
          if (!stream) co_return stream.error();
        }
      }(peer.session),
      10s);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->ok());
  EXPECT_TRUE(peer.session->isClosed());
  EXPECT_NE(peer.session->closeReason().find(GetParam().reasonPart), std::string::npos)
      << peer.session->closeReason();
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The low three bits of the first varint are the flag, so 0x07 means stream 0 with flag 7. The
// length 0x81 0x80 0x40 decodes to 1 + 64 * 16384 = 1048577, one byte over 1 MiB, and must be
// refused from the header alone, as no payload follows. In the last case the header promises five
// bytes and one arrives.
INSTANTIATE_TEST_SUITE_P(
    Frames, MplexMalformed,
    ::testing::Values(
        MalformedCase{"UnknownFlag", Bytes{0x07, 0x00}, "unknown flag"},
        MalformedCase{"OverOneMebibyte", Bytes{0x02, 0x81, 0x80, 0x40}, "over the 1 MiB limit"},
        MalformedCase{"NonMinimalVarint", Bytes{0x80, 0x00, 0x00}, "bad header"},
        MalformedCase{"OverlongVarint", Bytes(12, 0xff), "bad header"},
        MalformedCase{"DuplicateNewStream",
                      concat(encodeFrame(5, Flag::kNewStream), encodeFrame(5, Flag::kNewStream)),
                      "duplicate stream"},
        MalformedCase{"EndInsideHeader", Bytes{0x82}, "inside a frame header"},
        MalformedCase{"EndInsidePayload", Bytes{0x00, 0x05, 'a'}, "connection"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MplexFrame, HeaderNeedsBothVarintsAndRoundTrips) {
  const Bytes wire = encodeFrame(300, Flag::kMessageInitiator, asBytes("hi"));
  // Stream 300 with flag 2 gives 300 * 8 + 2 = 2402, a two-byte varint, and the length 2 takes one
  // more byte. Any cut below three bytes is therefore incomplete, which must be reported as "not
  // yet" and not as an error, since a socket may deliver a header in pieces.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    auto partial = decodeHeader(ByteView(wire).first(cut));
    ASSERT_TRUE(partial.ok());
    EXPECT_FALSE(partial->has_value()) << cut;
  }
  auto whole = decodeHeader(wire);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_EQ((*whole)->streamId, 300u);
  EXPECT_EQ((*whole)->flag, Flag::kMessageInitiator);
  EXPECT_EQ((*whole)->length, 2u);
  EXPECT_EQ((*whole)->headerBytes, 3u);
}

}  // namespace
}  // namespace p2p::mplex
