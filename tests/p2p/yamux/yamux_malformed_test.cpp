// A raw socket plays a broken or hostile peer; each case must end the session
// with an error (and a go-away naming a protocol error where we caused it).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "p2p/muxer/loopback.hpp"
#include "p2p/yamux/yamux_frame.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lays out the 12 header bytes by hand, in network byte order: version, type, two of flags, four
// of stream ID, four of length. An ID of 1 becomes 00 00 00 01. Doing this without encodeFrame
// lets a case carry a version or type that FrameHeader is not meant to express.
Bytes header(std::uint8_t version, std::uint8_t type, std::uint16_t flagBits, std::uint32_t id,
             std::uint32_t length) {
  Bytes out{version, type, static_cast<std::uint8_t>(flagBits >> 8),
            static_cast<std::uint8_t>(flagBits)};
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(id >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  return out;
}

// The length field and the real payload are set apart from each other, so a frame can announce
// bytes that never follow. OversizeData does this: it claims kWindow + 1 bytes and sends only the
// header.
Bytes frame(FrameType type, std::uint16_t flagBits, std::uint32_t id, std::uint32_t length,
            std::size_t payload = 0) {
  Bytes out = header(0, static_cast<std::uint8_t>(type), flagBits, id, length);
  out.resize(out.size() + payload, 0xab);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct MalformedCase {
  const char* name;
  Bytes wire;
  // Matched as a substring of closeReason(), so a case fails if the session ended for some other
  // reason than the one it is meant to provoke.
  const char* reasonPart;
  bool expectGoAwayProtocolError;
};

class YamuxMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(YamuxMalformed, EndsTheSessionWithAnError) {
  const auto& param = GetParam();
  asio::io_context io;
  auto sockets = testing::socketPair(io);
  // We are the listener: the raw peer is the dialer and uses odd IDs.
  auto session = YamuxSession::start(io.get_executor(),
                                     std::make_shared<TcpStream>(std::move(sockets.listener)),
                                     MuxerRole::kResponder);
  // This write blocks until the kernel has taken all the bytes, and io is not running meanwhile.
  // The wire of a case therefore has to fit in the socket buffers; the largest here is about 300
  // kB.
  asio::write(sockets.dialer, asio::buffer(param.wire));
  // Three bytes are less than a header, so the session would go on waiting for the rest. Ending
  // the sending side turns the wait into an end of stream, while the other direction stays open
  // for the reads below.
  if (std::string(param.name) == "Truncated")
    sockets.dialer.shutdown(asio::socket_base::shutdown_send);

  auto accepted = testing::runTask(
      io,
      [](std::shared_ptr<YamuxSession> s) -> Task<Status> {
        // Some cases open a valid stream before the bad frame, such as WindowOverrun and
        // DuplicateStream. Those streams are accepted and dropped until acceptStream reports the
        // error that ended the session.
        while (true) {
          auto stream = co_await s->acceptStream();
          if (!stream) co_return stream.error();
        }
      }(session),
      10s);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->ok());
  EXPECT_TRUE(session->isClosed());
  EXPECT_NE(session->closeReason().find(param.reasonPart), std::string::npos)
      << session->closeReason();

  // What the session sent back, up to the closed socket.
  testing::runFor(io, 50ms);
  Bytes received;
  boost::system::error_code ec;
  std::array<std::uint8_t, 4096> buffer{};
  // These are blocking reads, and the loop ends on the error that read_some gives once the
  // session's end of the socket is closed.
  while (!ec) {
    std::size_t n = sockets.dialer.read_some(asio::buffer(buffer), ec);
    received.insert(received.end(), buffer.begin(),
                    buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Type 3 is go-away, on stream 0, with code 1 for a protocol error in the length field.
  const Bytes goAway = header(0, 3, 0, 0, 1);
  // Only the last 12 bytes are compared, because the session may have sent other frames first. The
  // size check keeps the iterator arithmetic inside the buffer when little or nothing came back.
  const bool sawGoAway = received.size() >= goAway.size() &&
                         std::equal(goAway.begin(), goAway.end(),
                                    received.end() - static_cast<std::ptrdiff_t>(goAway.size()));
  // Checked both ways: a peer's own go-away or a cut connection must not be answered with a
  // protocol error.
  EXPECT_EQ(sawGoAway, param.expectGoAwayProtocolError);
}

const std::uint32_t kWindow = kInitialWindow;

// In WindowOverrun neither frame is too large alone, but 200000 + 100000 = 300000 bytes pass the
// window. In OurParity the ID 2 is even, which belongs to the responder's side. WindowOverflow
// adds 0xffffffff to a window that is already above zero, which no longer fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Frames, YamuxMalformed,
    ::testing::Values(
        MalformedCase{"BadVersion", header(1, 0, flags::kSyn, 1, 0), "version", true},
        MalformedCase{"UnknownType", header(0, 4, 0, 0, 0), "unknown frame type", true},
        MalformedCase{"DataOnStreamZero", frame(FrameType::kData, 0, 0, 1, 1), "stream 0", true},
        MalformedCase{"OversizeData", frame(FrameType::kData, flags::kSyn, 1, kWindow + 1),
                      "larger than the receive window", true},
        MalformedCase{"WindowOverrun",
                      join({frame(FrameType::kData, flags::kSyn, 1, 200000, 200000),
                            frame(FrameType::kData, 0, 1, 100000, 100000)}),
                      "exceeded the receive window", true},
        MalformedCase{"OurParity", frame(FrameType::kWindowUpdate, flags::kSyn, 2, 0), "parity",
                      true},
        MalformedCase{"DuplicateStream",
                      join({frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0),
                            frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0)}),
                      "duplicate", true},
        MalformedCase{"WindowOverflow",
                      join({frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0),
                            frame(FrameType::kWindowUpdate, 0, 1, 0xffffffffu)}),
                      "overflow", true},
        MalformedCase{"PeerProtocolErrorGoAway", frame(FrameType::kGoAway, 0, 0, 1),
                      "protocol error", false},
        MalformedCase{"Truncated", Bytes{0, 0, 0}, "connection", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(YamuxFrame, HeaderRoundTripsAndRejectsBadInput) {
  // In a window update the length field is a credit and not a payload size, so the encoded frame
  // is only a header. The differing bytes in the ID and the length would show one that is lost or
  // moved.
  const FrameHeader sent{FrameType::kWindowUpdate, flags::kSyn | flags::kFin, 0x01020304u,
                         0xa0b0c0d0u};
  const Bytes wire = encodeFrame(sent);
  ASSERT_EQ(wire.size(), kHeaderSize);
  auto decoded = decodeHeader(wire);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->type, sent.type);
  EXPECT_EQ(decoded->flags, sent.flags);
  EXPECT_EQ(decoded->streamId, sent.streamId);
  EXPECT_EQ(decoded->length, sent.length);
  // One byte short of the 12-byte header.
  EXPECT_FALSE(decodeHeader(ByteView(wire).first(11)).ok());
}

}  // namespace
}  // namespace p2p::yamux
