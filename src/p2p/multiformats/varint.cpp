#include "p2p/multiformats/varint.hpp"

namespace p2p {

void appendVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encodeVarint(std::uint64_t value) {
  Bytes out;
  appendVarint(out, value);
  return out;
}

Result<DecodedVarint> decodeVarint(ByteView input) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i >= input.size()) return makeError("varint: truncated");
    const std::uint8_t byte = input[i];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A zero final byte after others means a shorter encoding existed.
      if (byte == 0 && i > 0) return makeError("varint: not minimally encoded");
      return DecodedVarint{value, i + 1};
    }
  }
  // Nine bytes carry 63 bits; a continuation bit on the ninth asks for more.
  return makeError("varint: longer than 9 bytes");
}

std::size_t varintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

}  // namespace p2p
