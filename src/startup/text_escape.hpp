// UTF-8 decoding and the one escaping loop behind every quoted form of
// untrusted text the node writes (the %q form of its messages, the strings of
// its explorer reports). Header-only: start-up, service and client code use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirl {

// One character of UTF-8 text and the bytes it took.
struct Rune {
  char32_t value;
  std::size_t length;
};

// The character that starts `text`, if its bytes are a valid, shortest-form
// encoding of a scalar value; nullopt for empty text and for bytes that are
// not.
inline std::optional<Rune> decodeUtf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byteAt(0);
  if (lead < 0x80) return Rune{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byteAt(i) & 0xC0u) != 0x80u) return std::nullopt;
    value = (value << 6) | (byteAt(i) & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Rune{value, length};
}

// `digits` lowercase hexadecimal digits of `value`.
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xFu]);
  }
}

// How one quoted form writes what it does not show as itself.
struct EscapeStyle {
  // ASCII bytes written as a backslash and a letter: pairs of the byte and
  // its letter.
  std::string_view named;
  // Another ASCII byte: true when it wrote an escape, false to keep the byte.
  bool (*asciiByte)(std::string& out, std::uint8_t byte);
  // A character beyond ASCII, validly encoded: the same.
  bool (*wideRune)(std::string& out, char32_t rune);
  // A byte that is not part of valid UTF-8; always escaped.
  void (*invalidByte)(std::string& out, std::uint8_t byte);
};

// `text` in double quotes, escaped as `style` says.
inline void appendQuoted(std::string& out, std::string_view text, const EscapeStyle& style) {
  const auto named = [&](std::uint8_t byte) {
    for (std::size_t i = 0; i + 1 < style.named.size(); i += 2) {
      if (static_cast<std::uint8_t>(style.named[i]) != byte) continue;
      out.push_back('\\');
      out.push_back(style.named[i + 1]);
      return true;
    }
    return false;
  };
  out.push_back('"');
  while (!text.empty()) {
    const auto rune = decodeUtf8(text);
    if (!rune) {
      style.invalidByte(out, static_cast<std::uint8_t>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(rune->value);
    const bool escaped = rune->value < 0x80 ? named(byte) || style.asciiByte(out, byte)
                                            : style.wideRune(out, rune->value);
    if (!escaped) out.append(text.substr(0, rune->length));
    text.remove_prefix(rune->length);
  }
  out.push_back('"');
}

}  // namespace mirl
