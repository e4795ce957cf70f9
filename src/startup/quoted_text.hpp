// Double-quoted text with backslash escapes, the %q form of our messages.
// Header-only because both the option parser and the configuration reader
// quote untrusted text in their error messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "startup/printable_runes.hpp"

namespace mirl {

namespace quoted_text_detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `text`. Returns its length, or 0
// when the bytes are not a valid, shortest-form encoding of a scalar value.
inline std::size_t decodeUtf8(std::string_view text, char32_t& rune) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byteAt(i) & 0xC0u) != 0x80u) return 0;
    rune = (rune << 6) | (byteAt(i) & 0x3Fu);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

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

inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xFu]);
  }
}

}  // namespace quoted_text_detail

// `text` in double quotes. Quote and backslash are backslashed; \a \b \f \n
// \r \t \v are named; other control bytes and bytes that are not valid UTF-8
// become \xNN; other non-printable characters become \uNNNN or \UNNNNNNNN.
inline std::string quoteText(std::string_view text) {
  using namespace quoted_text_detail;
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      char32_t rune = 0;
      const std::size_t length = decodeUtf8(text, rune);
      if (length == 0) {
        out += "\\x";
        appendHex(out, byte, 2);
        text.remove_prefix(1);
      } else if (!isPrintable(rune)) {
        out += rune < 0x10000 ? "\\u" : "\\U";
        appendHex(out, static_cast<std::uint32_t>(rune), rune < 0x10000 ? 4 : 8);
        text.remove_prefix(length);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    text.remove_prefix(1);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          appendHex(out, byte, 2);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace mirl
