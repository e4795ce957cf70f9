// What the swarm did since it started, for an operator's view. Plain
// counters: the swarm and its readers live on the one I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/common/result.hpp"
#include "p2p/host/connection.hpp"

namespace p2p {

inline constexpr std::size_t kConnectionDirections = 2;  // inbound, outbound
inline constexpr std::size_t kConnectionTransports = 3;  // tcp, ws, relay
inline constexpr std::size_t kErrorKinds = static_cast<std::size_t>(ErrorKind::kMalformed) + 1;

inline std::size_t directionIndex(Direction direction) {
  return direction == Direction::kInbound ? 0 : 1;
}
// 0 TCP, 1 WebSocket, 2 relayed (over another peer's connection).
inline std::size_t transportIndex(const ConnectionInfo& connection) {
  if (connection.relayed) return 2;
  return connection.remoteAddr.toString().find("/ws") != std::string::npos ? 1 : 0;
}

struct SwarmStats {
  std::uint64_t opened[kConnectionDirections][kConnectionTransports] = {};
  std::uint64_t closed[kConnectionDirections][kConnectionTransports] = {};
  // Dials of a peer that found no connection, by the kind of their error.
  std::uint64_t dialFailures[kErrorKinds] = {};
  // Connection upgrades (security and muxer) cut by their time limit.
  std::uint64_t handshakeTimeouts[kConnectionDirections] = {};
};

}  // namespace p2p
