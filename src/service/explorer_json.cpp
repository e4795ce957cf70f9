#include "service/explorer_json.hpp"

#include <cstdint>

#include "startup/quoted_text.hpp"

namespace mirl {

namespace {

void appendUnicodeEscape(std::string& out, std::uint32_t codeUnit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(codeUnit >> shift) & 0xFu]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      char32_t rune = 0;
      const std::size_t length = quoted_text_detail::decodeUtf8(text, rune);
      if (length == 0) {
        appendUnicodeEscape(out, 0xFFFD);
        text.remove_prefix(1);
      } else {
        // Line and paragraph separators end lines in JavaScript source.
        if (rune == 0x2028 || rune == 0x2029) {
          appendUnicodeEscape(out, static_cast<std::uint32_t>(rune));
        } else {
          out.append(text.substr(0, length));
        }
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
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        // Safe to embed in HTML.
        appendUnicodeEscape(out, byte);
        break;
      default:
        if (byte < 0x20) {
          appendUnicodeEscape(out, byte);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
}

std::string explorerRequestBody(std::string_view ip, std::string_view serverCert) {
  std::string body = "{\"ip\":";
  appendJsonString(body, ip);
  body += ",\"server_cert\":";
  appendJsonString(body, serverCert);
  body += "}";
  return body;
}

}  // namespace mirl
