// Double-quoted text with backslash escapes, the %q form of our messages.
// Header-only because both the option parser and the configuration reader
// quote untrusted text in their error messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "startup/printable_runes.hpp"
#include "startup/text_escape.hpp"

namespace mirl {

namespace quoted_text_detail {

// Letters, marks, numbers, punctuation and symbols print as themselves;
// controls, separators, format and private-use characters and unassigned code
// points are escaped.
inline bool isPrintable(char32_t rune) {
  const auto& ranges = detail::printableRuneRanges;
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), static_cast<std::uint32_t>(rune),
      [](std::uint32_t value, const detail::RuneRange& range) { return value < range.first; });
  return after != ranges.begin() && static_cast<std::uint32_t>(rune) <= (after - 1)->last;
}

inline void hexByte(std::string& out, std::uint8_t byte) {
  out += "\\x";
  appendHex(out, byte, 2);
}

inline bool escapeAscii(std::string& out, std::uint8_t byte) {
  if (byte >= 0x20 && byte != 0x7F) return false;
  hexByte(out, byte);
  return true;
}

inline bool escapeWide(std::string& out, char32_t rune) {
  if (isPrintable(rune)) return false;
  out += rune < 0x10000 ? "\\u" : "\\U";
  appendHex(out, static_cast<std::uint32_t>(rune), rune < 0x10000 ? 4 : 8);
  return true;
}

inline constexpr EscapeStyle kStyle{"\"\"\\\\\aa\bb\ff\nn\rr\tt\vv", escapeAscii, escapeWide,
                                    hexByte};

}  // namespace quoted_text_detail

// `text` in double quotes. Quote and backslash are backslashed; \a \b \f \n
// \r \t \v are named; other control bytes and bytes that are not valid UTF-8
// become \xNN; other non-printable characters become \uNNNN or \UNNNNNNNN.
inline std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text, quoted_text_detail::kStyle);
  return out;
}

}  // namespace mirl
