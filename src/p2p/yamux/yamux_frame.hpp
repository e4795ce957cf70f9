// The 12-byte yamux frame header: version, type, flags, stream ID, length,
// all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flags {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flags

enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  // Data: payload size; window update: delta; ping: opaque value; go away: code.
  std::uint32_t length = 0;
};

void appendHeader(Bytes& out, const FrameHeader& header);
Bytes encodeFrame(const FrameHeader& header, ByteView payload = {});

// Checks version and type; the meaning of the other fields is the session's.
Result<FrameHeader> decodeHeader(ByteView input);

}  // namespace p2p::yamux
