// Ping "/ipfs/ping/1.0.0": the dialer writes 32 random bytes, the listener
// echoes them back; one stream carries any number of rounds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "p2p/net/stream.hpp"

namespace p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;

using Rtt = std::chrono::steady_clock::duration;

// One round on an open ping stream: sends fresh random bytes and waits for
// the same bytes back. The caller bounds the time it may take.
Task<Result<Rtt>> pingOnce(Stream& stream);

// Listener side: echoes 32-byte blocks until the peer ends its writing, then
// ends ours. A peer that leaves the stream silent for `idleTimeout`, sends a
// partial block or fails is cut off with a reset.
Task<Status> servePing(StreamPtr stream, boost::asio::any_io_executor executor,
                       std::chrono::milliseconds idleTimeout);

}  // namespace p2p::ping
