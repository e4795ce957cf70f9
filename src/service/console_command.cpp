#include "service/console_command.hpp"

#include <cstdint>
#include <optional>

namespace mirl {

namespace {

constexpr std::string_view kNamePrefix = "/name ";
constexpr std::string_view kAppIdPrefix = "/appId ";
constexpr std::string_view kDiscoverPrefix = "/discover";

bool isWhiteSpace(char32_t rune) {
  switch (rune) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

struct Rune {
  char32_t value;
  std::size_t length;
};

// The well-formed UTF-8 sequence at the start of `text`, if there is one.
std::optional<Rune> decodeFirst(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Rune{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Rune{value, length};
}

// The well-formed UTF-8 sequence that ends `text`, if there is one.
std::optional<Rune> decodeLast(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto rune = decodeFirst(text.substr(text.size() - length));
    if (rune && rune->length == length) return rune;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  while (auto rune = decodeFirst(text)) {
    if (!isWhiteSpace(rune->value)) break;
    text.remove_prefix(rune->length);
  }
  while (auto rune = decodeLast(text)) {
    if (!isWhiteSpace(rune->value)) break;
    text.remove_suffix(rune->length);
  }
  return text;
}

ConsoleCommand parseConsoleLine(std::string_view line) {
  if (line.starts_with(kNamePrefix)) {
    return {ConsoleCommand::Kind::name,
            std::string(trimUnicodeSpace(line.substr(kNamePrefix.size())))};
  }
  if (line.starts_with(kAppIdPrefix)) {
    return {ConsoleCommand::Kind::appId,
            std::string(trimUnicodeSpace(line.substr(kAppIdPrefix.size())))};
  }
  if (line.starts_with(kDiscoverPrefix)) return {ConsoleCommand::Kind::discover, {}};
  return {ConsoleCommand::Kind::chat, std::string(line)};
}

}  // namespace mirl
