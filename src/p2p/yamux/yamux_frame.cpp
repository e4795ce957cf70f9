/*
 * Converts yamux headers to and from their wire form. Encoding appends the fields in wire order;
 * decoding checks size, version and type before it reads the rest, and reports bad input as
 * kMalformed.
 */
#include "p2p/yamux/yamux_frame.hpp"

#include <string>

namespace p2p::yamux {

namespace {

// Writes the highest byte first; the cast keeps the low 8 bits of each shift. For 0x1234 in 2
// bytes, shift 8 gives 0x12 and shift 0 gives 0x34.
void appendBigEndian(Bytes& out, std::uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Does no bounds check: the caller must have made sure of offset + bytes, and more than 4 bytes
// would not fit the result.
std::uint32_t readBigEndian(ByteView in, std::size_t offset, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | in[offset + i];
  return value;
}

}  // namespace

void appendHeader(Bytes& out, const FrameHeader& header) {
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(header.type));
  appendBigEndian(out, header.flags, 2);
  appendBigEndian(out, header.streamId, 4);
  appendBigEndian(out, header.length, 4);
}

Bytes encodeFrame(const FrameHeader& header, ByteView payload) {
  Bytes out;
  out.reserve(kHeaderSize + payload.size());
  appendHeader(out, header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<FrameHeader> decodeHeader(ByteView input) {
  if (input.size() < kHeaderSize)
    return makeError(ErrorKind::kMalformed, "yamux: short frame header");
  if (input[0] != kVersion) {
    return makeError(ErrorKind::kMalformed,
                     "yamux: unsupported version " + std::to_string(input[0]));
  }
  // The types are numbered 0 to 3 without gaps, so one upper bound makes the cast below valid.
  if (input[1] > static_cast<std::uint8_t>(FrameType::kGoAway)) {
    return makeError(ErrorKind::kMalformed,
                     "yamux: unknown frame type " + std::to_string(input[1]));
  }
  FrameHeader header;
  header.type = static_cast<FrameType>(input[1]);
  header.flags = static_cast<std::uint16_t>(readBigEndian(input, 2, 2));
  header.streamId = readBigEndian(input, 4, 4);
  header.length = readBigEndian(input, 8, 4);
  return header;
}

}  // namespace p2p::yamux
