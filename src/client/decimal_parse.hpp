// Reading a responder's result: a decimal unsigned 64-bit number and nothing
// else (no sign, no white space, no separators).
#pragma once

#include <cstdint>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

// Fails on the first problem from the left, with
// `strconv.ParseUint: parsing "<text>": invalid syntax` (a non-digit, or no
// digits at all) or `... value out of range` (above 18446744073709551615).
p2p::Result<std::uint64_t> parseDecimalUint64(std::string_view text);

}  // namespace mirl
