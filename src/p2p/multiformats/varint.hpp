// Unsigned varint (multiformats): LEB128, minimal encoding, at most 9 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

inline constexpr std::size_t kMaxVarintBytes = 9;

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

inline constexpr std::uint64_t kMaxVarintValue = (std::uint64_t{1} << 63) - 1;

// Values above kMaxVarintValue take ten bytes, which decodeVarint refuses.
void appendVarint(Bytes& out, std::uint64_t value);
Bytes encodeVarint(std::uint64_t value);
// Bytes the encoding of `value` takes.
std::size_t varintSize(std::uint64_t value);
// Decodes one varint at the start of `input`. Errors: truncated input,
// non-minimal encoding, more than 9 bytes / value above 2^63-1.
Result<DecodedVarint> decodeVarint(ByteView input);

}  // namespace p2p
