// base58btc text in the Bitcoin alphabet; each leading zero byte is "1".
#pragma once

#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

std::string base58Encode(ByteView bytes);
Result<Bytes> base58Decode(std::string_view text);

}  // namespace p2p
