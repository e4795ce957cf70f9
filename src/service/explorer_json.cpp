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
  // <, > and & too, so the text is safe to embed in HTML.
  if (byte >= 0x20 && byte != '<' && byte != '>' && byte != '&') return false;
  unicodeEscape(out, byte);
  return true;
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

constexpr EscapeStyle kJsonStyle{"\"\"\\\\\nn\rr\tt", escapeAscii, escapeWide, replaceInvalid};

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
