// Attacks on the muxers of a real node process, yamux and mplex alike: a
// peer that opens thousands of streams and never uses them, one that offers
// unknown protocols on stream after stream, frames over the size limit, and a
// yamux peer that ignores the window we gave it.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "hostile/attacked_node.hpp"
#include "hostile/attacker.hpp"
#include "p2p/mplex/mplex_frame.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/yamux/yamux_frame.hpp"

namespace mirl {
namespace {

using testing::append;
using testing::AttackedNode;
using testing::Attacker;
using testing::message;
using testing::text;
using namespace std::chrono_literals;

const std::string kYamux = "/yamux/1.0.0";
const std::string kMplex = "/mplex/6.7.0";
// Streams the node keeps open on one connection (both muxers' maxStreams).
constexpr std::size_t kStreamLimit = 512;

// Resident memory the node may gain: the 4 MiB ASan quarantine, the streams
// the limit lets in (each with its negotiation coroutine and buffers, a few
// KiB) and the frames it answers with; an unbounded stream table or queue
// would pass it within the first thousand streams.
constexpr long kMuxerGrowthKiB = 32 * 1024;

// ---- raw frames of either muxer -------------------------------------------------

struct Framer {
  std::string muxer;
  // Stream IDs the dialler uses: odd for yamux, any for mplex.
  std::uint32_t streamId(std::size_t i) const {
    return static_cast<std::uint32_t>(muxer == kYamux ? 2 * i + 1 : i);
  }
  p2p::Bytes open(std::uint32_t id) const {
    if (muxer == kYamux) {
      return p2p::yamux::encodeFrame(
          {p2p::yamux::FrameType::kWindowUpdate, p2p::yamux::flags::kSyn, id, 0});
    }
    return p2p::mplex::encodeFrame(id, p2p::mplex::Flag::kNewStream, text(std::to_string(id)));
  }
  p2p::Bytes data(std::uint32_t id, const p2p::Bytes& payload) const {
    if (muxer == kYamux) {
      return p2p::yamux::encodeFrame(
          {p2p::yamux::FrameType::kData, 0, id, static_cast<std::uint32_t>(payload.size())},
          payload);
    }
    return p2p::mplex::encodeFrame(id, p2p::mplex::Flag::kMessageInitiator, payload);
  }
};

// Reads the node's frames on a secured connection and counts the resets of
// streams we opened, into `resets`, until `want` were seen or the connection
// ends.
p2p::Task<bool> countResets(p2p::StreamPtr secure, std::string muxer, std::size_t want,
                            std::shared_ptr<std::size_t> resets) {
  p2p::Bytes buffered;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  auto fill = [&]() -> p2p::Task<bool> {
    auto got = co_await secure->readSome(chunk);
    if (!got || *got == 0) co_return false;
    buffered.insert(buffered.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
    co_return true;
  };
  while (*resets < want) {
    std::size_t frame = 0;
    if (muxer == kYamux) {
      if (buffered.size() >= p2p::yamux::kHeaderSize) {
        auto header = p2p::yamux::decodeHeader(buffered);
        if (!header) co_return false;
        const std::size_t payload =
            header->type == p2p::yamux::FrameType::kData ? header->length : 0;
        if (buffered.size() >= p2p::yamux::kHeaderSize + payload) {
          frame = p2p::yamux::kHeaderSize + payload;
          if (header->streamId % 2 == 1 && (header->flags & p2p::yamux::flags::kRst)) ++*resets;
        }
      }
    } else {
      auto header = p2p::mplex::decodeHeader(buffered);
      if (!header) co_return false;
      if (*header && buffered.size() >= (*header)->headerBytes + (*header)->length) {
        frame = (*header)->headerBytes + (*header)->length;
        if ((*header)->flag == p2p::mplex::Flag::kResetReceiver) ++*resets;
      }
    }
    if (frame > 0) {
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(frame));
      continue;
    }
    const bool more = co_await fill();
    if (!more) co_return false;
  }
  co_return true;
}

// One attack on an established connection: sends it and waits for the
// node's answer; returns the line the node logs for it and how many times.
struct MuxerCase {
  std::string name;
  std::function<std::pair<std::string, std::size_t>(Attacker&, const Attacker::Link&,
                                                    const Framer&)>
      attack;
};

// Thousands of streams opened at once and never used: the node keeps 512 and
// refuses the rest with a reset each; those it kept end with their
// connection, without a line each.
std::pair<std::string, std::size_t> idleStreams(Attacker& attacker, const Attacker::Link& link,
                                                const Framer& framer) {
  constexpr std::size_t kStreams = 3000;
  p2p::Bytes opens;
  for (std::size_t i = 1; i <= kStreams; ++i) append(opens, framer.open(framer.streamId(i)));
  EXPECT_TRUE(attacker.send(link.secure, std::move(opens)));
  auto resets = std::make_shared<std::size_t>(0);
  attacker.run(countResets(link.secure, framer.muxer, kStreams - kStreamLimit, resets), 20s);
  EXPECT_GE(*resets, kStreams - kStreamLimit);
  return {"inbound stream from", 0};
}

// Stream after stream offering protocols the node does not speak: each is cut
// after the proposal limit with one line; nothing piles up.
std::pair<std::string, std::size_t> unknownProtocols(Attacker& attacker, const Attacker::Link& link,
                                                     const Framer& framer) {
  constexpr std::size_t kStreams = 200;
  p2p::Bytes proposals = message("/multistream/1.0.0");
  for (int i = 0; i < 100; ++i) append(proposals, message("/unknown/" + std::to_string(i)));
  p2p::Bytes frames;
  for (std::size_t i = 1; i <= kStreams; ++i) {
    append(frames, framer.open(framer.streamId(i)));
    append(frames, framer.data(framer.streamId(i), proposals));
  }
  EXPECT_TRUE(attacker.send(link.secure, std::move(frames)));
  auto resets = std::make_shared<std::size_t>(0);
  attacker.run(countResets(link.secure, framer.muxer, kStreams, resets), 20s);
  EXPECT_EQ(*resets, kStreams);
  return {"inbound stream from", kStreams};
}

// A frame announcing more than the muxer ever takes ends the connection.
std::pair<std::string, std::size_t> oversizeFrame(Attacker& attacker, const Attacker::Link& link,
                                                  const Framer& framer) {
  const bool yamux = framer.muxer == kYamux;
  p2p::Bytes frames = framer.open(framer.streamId(1));
  if (yamux) {
    append(frames, p2p::yamux::encodeFrame({p2p::yamux::FrameType::kData, 0, 1, 32u << 20}));
  } else {
    // The header of a 2 MiB message: stream 1, flag 2, then the length.
    append(frames, p2p::encodeVarint((1u << 3) | 2u));
    append(frames, p2p::encodeVarint(2u << 20));
  }
  append(frames, p2p::Bytes(64 * 1024, 0x55));
  EXPECT_TRUE(attacker.send(link.secure, std::move(frames)));
  EXPECT_TRUE(attacker.closedByNode(link.raw));
  return {yamux ? "data frame larger than the receive window" : "bytes is over the 1 MiB limit", 1};
}

class MuxerAttack : public AttackedNode, public ::testing::WithParamInterface<std::string> {};

// One node takes the attacks in turn, each on a connection of its own with
// the muxer under test; each is followed by the checks.
TEST_P(MuxerAttack, EachAttackIsBoundedWhileOthersChatOn) {
  const Framer framer{GetParam()};
  const MuxerCase cases[] = {
      {"idle streams", idleStreams},
      {"unknown protocols", unknownProtocols},
      {"oversize frame", oversizeFrame},
  };
  startNetwork();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& muxerCase : cases) {
    SCOPED_TRACE(muxerCase.name);
    nextRound();
    std::pair<std::string, std::size_t> expected;
    {
      Attacker attacker;
      auto link = attacker.muxed(port(), GetParam());
      ASSERT_TRUE(link);
      expected = muxerCase.attack(attacker, *link, framer);
      sampleMemory();
    }
    expectRecovered(kMuxerGrowthKiB, expected.first, expected.second);
    if (HasFatalFailure()) return;
    report(GetParam() + " " + muxerCase.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Muxers, MuxerAttack, ::testing::Values(kYamux, kMplex),
                         [](const auto& param) {
                           return param.param == kYamux ? std::string("Yamux")
                                                        : std::string("Mplex");
                         });

class YamuxWindowAttack : public AttackedNode {};

// A yamux peer that opens a ping stream, never reads our echo and never gives
// window back, yet goes on sending. The echo stops at the window the peer
// gave (our side holds no more than that for it); once its data passes the
// window we gave, the connection is reset as a protocol error.
TEST_F(YamuxWindowAttack, PeerThatIgnoresOurWindowIsCutOff) {
  startNetwork();
  ASSERT_FALSE(HasFatalFailure());
  const Framer framer{kYamux};
  {
    Attacker attacker;
    auto link = attacker.muxed(port(), kYamux);
    ASSERT_TRUE(link);
    p2p::Bytes negotiation = message("/multistream/1.0.0");
    append(negotiation, message("/ipfs/ping/1.0.0"));
    p2p::Bytes frames = framer.open(1);
    append(frames, framer.data(1, negotiation));
    ASSERT_TRUE(attacker.send(link->secure, std::move(frames)));
    // 256 KiB our ping handler reads and echoes until our window to the peer
    // is used up, 256 KiB more that fill the window the node gave, then more.
    bool cut = false;
    for (int i = 0; i < 24 && !cut; ++i) {
      cut = !attacker.send(link->secure, framer.data(1, p2p::Bytes(64 * 1024, 0x11)), 5s);
      sampleMemory();
    }
    EXPECT_TRUE(attacker.closedByNode(link->raw));
  }
  expectRecovered(kMuxerGrowthKiB, "peer exceeded the receive window");
  report("yamux window ignored");
}

}  // namespace
}  // namespace mirl
