// base58btc text in the Bitcoin alphabet; each leading zero byte is "1".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

// Decoding is quadratic in the text length, so longer texts are refused (1 KiB
// holds about 750 bytes; a peer ID needs at most 52 characters).
inline constexpr std::size_t kMaxBase58TextLength = 1024;

std::string base58Encode(ByteView bytes);
// Errors: a character outside the alphabet, a text above kMaxBase58TextLength.
Result<Bytes> base58Decode(std::string_view text);

}  // namespace p2p
