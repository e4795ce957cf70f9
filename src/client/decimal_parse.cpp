/*
 * Builds the number digit by digit, stopping at the first character that is no digit or would
 * overflow.
 */
#include "client/decimal_parse.hpp"

#include <limits>
#include <string>

#include "startup/quoted_text.hpp"

namespace mirl {

namespace {

p2p::Error parseError(std::string_view text, std::string_view reason) {
  return p2p::makeError("strconv.ParseUint: parsing " + quoteText(text) + ": " +
                        std::string(reason));
}

}  // namespace

p2p::Result<std::uint64_t> parseDecimalUint64(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (text.empty()) return parseError(text, "invalid syntax");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return parseError(text, "invalid syntax");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic wraps silently: after
    // 1844674407370955161 a 5 still fits (limit 1844674407370955161), a 6 does not (limit
    // 1844674407370955160).
    if (value > (kMax - digit) / 10) return parseError(text, "value out of range");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace mirl
