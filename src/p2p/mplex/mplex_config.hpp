// Limits of an mplex session. mplex has no flow control, so reading is
// bounded here: a stream whose unread data outgrows its bound pauses the
// connection for a grace period and is then reset (what go-mplex does; newer
// js-mplex resets at once above 4 MiB).
#pragma once

#include <chrono>
#include <cstddef>

#include "p2p/muxer/frame_writer.hpp"

namespace p2p::mplex {

struct Config {
  // Open streams in both directions, including those waiting to be accepted.
  std::size_t maxStreams = 512;
  // Inbound streams waiting for acceptStream(); more are refused with a reset.
  std::size_t acceptBacklog = 256;
  // Unread bytes one stream may hold.
  std::size_t maxStreamBuffer = 4 * 1024 * 1024;
  // Unread bytes all streams together may hold.
  std::size_t maxSessionBuffer = 32 * 1024 * 1024;
  // How long the reader waits for a slow stream before resetting it.
  std::chrono::milliseconds slowReaderGrace{5000};
  FrameWriter::Limits writeLimits;
  // How long close() tries to deliver queued frames before dropping the socket.
  std::chrono::milliseconds closeGrace{2000};
};

}  // namespace p2p::mplex
