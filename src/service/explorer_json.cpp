#include "service/explorer_json.hpp"

#include <cstdint>

#include "startup/text_escape.hpp"

namespace mirl {

namespace {

void unicodeEscape(std::string& out, std::uint32_t codeUnit) {
  out += "\\u";
  appendHex(out, codeUnit, 4);
}

bool escapeAscii(std::string& out, std::uint8_t byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '<':
    case '>':
    case '&':
      // Safe to embed in HTML.
      unicodeEscape(out, byte);
      return true;
    default:
      if (byte >= 0x20) return false;
      unicodeEscape(out, byte);
      return true;
  }
}

bool escapeWide(std::string& out, char32_t rune) {
  // Line and paragraph separators end lines in JavaScript source.
  if (rune != 0x2028 && rune != 0x2029) return false;
  unicodeEscape(out, static_cast<std::uint32_t>(rune));
  return true;
}

void replaceInvalid(std::string& out, std::uint8_t) {
  unicodeEscape(out, 0xFFFD);
}

constexpr EscapeStyle kJsonStyle{escapeAscii, escapeWide, replaceInvalid};

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  appendQuoted(out, text, kJsonStyle);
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
