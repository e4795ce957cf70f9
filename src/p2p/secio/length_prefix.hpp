// secio's framing: every handshake message and every encrypted frame is
// preceded by its length as 4 bytes, big-endian.
#pragma once

#include <cstddef>
#include <optional>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::secio {

// Peers refuse frames above 8 MiB; so do we.
inline constexpr std::size_t kMaxFrameSize = 8 * 1024 * 1024;

Bytes withLengthPrefix(ByteView body);

// The length a prefix announces; `prefix` holds at least its 4 bytes.
inline std::size_t prefixedLength(ByteView prefix) {
  return (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
         (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
}

// The next frame body; nullopt when the stream ends cleanly before a frame
// starts. A length above maxSize is an error, and so is an end inside a frame.
// Memory grows with the bytes that actually arrive, not with the announced size.
Task<Result<std::optional<Bytes>>> readLengthPrefixed(Stream& stream, std::size_t maxSize);

}  // namespace p2p::secio
