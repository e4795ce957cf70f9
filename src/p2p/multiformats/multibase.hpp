// Multibase text: one prefix character naming the base, then the encoded
// bytes. Only base58btc ("z") is supported; it is what peer IDs and keys use.
#pragma once

#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

std::string multibaseEncodeBase58(ByteView bytes);  // "z" followed by base58btc
// Error for an empty text, any prefix but "z", or invalid base58.
Result<Bytes> multibaseDecode(std::string_view text);

}  // namespace p2p
