// Integer literals as configuration values: optional sign, then decimal, or
// 0x/0o/0b and a leading 0 for hexadecimal, octal and binary; underscores may
// separate digits. The result must fit a signed 64-bit integer.
#pragma once

#include <cstdint>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

// Errors name the rejected text and the reason, e.g.
// `strconv.ParseInt: parsing "08080": invalid syntax` or "... value out of range".
p2p::Result<std::int64_t> parseIntegerLiteral(std::string_view text);

}  // namespace mirl
