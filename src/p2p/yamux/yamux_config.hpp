// Limits of a yamux session. Each stream's receive window starts at the
// 256 KiB a peer assumes until told otherwise, and grows with the measured
// throughput and round trip, as far as maxReceiveWindow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/muxer/frame_writer.hpp"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// What maintained yamux implementations grow a stream's window to at most.
inline constexpr std::uint32_t kMaxReceiveWindow = 16 * 1024 * 1024;

struct Config {
  // Open streams in both directions, including those waiting to be accepted.
  std::size_t maxStreams = 512;
  // Inbound streams waiting for acceptStream(); more are refused with RST.
  std::size_t acceptBacklog = 256;
  // Outbound streams the peer has not acknowledged yet; openStream() waits.
  std::size_t maxUnacknowledged = 256;
  // A stream's receive window doubles (up to this) when its reader has taken
  // half a window within windowGrowthRtts round trips of the previous window
  // update: the window, not the reader, is what holds the sender back. The
  // round trip is measured with a ping once data flows.
  std::uint32_t maxReceiveWindow = kMaxReceiveWindow;
  std::uint32_t windowGrowthRtts = 4;
  // Largest data frame we send; big writes are split so streams interleave.
  std::uint32_t maxFramePayload = 64 * 1024;
  // A quarter of the window per write, so the peer reads, checks and gives
  // window back while the rest is on its way.
  FrameWriter::Limits writeLimits{.maxBatchBytes = kInitialWindow / 4};
  // Once the peer grants a stream more room at once, writes grow to a quarter
  // of that grant, up to this: each write is one secured frame and one system
  // call on both ends, so small writes cost a fast stream most of its speed.
  std::size_t maxGrownBatchBytes = 256 * 1024;
  // How long close() tries to deliver the go-away before dropping the socket.
  std::chrono::milliseconds closeGrace{2000};
};

}  // namespace p2p::yamux
