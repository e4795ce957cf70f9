/*
 * Sorts a console line into a command by its prefix and trims the arguments of the two commands
 * that take one. Trimming decodes one rune at a time from either end and only narrows the view, so
 * its result lives no longer than the caller's text.
 */
#include "service/console_command.hpp"

#include <optional>

#include "startup/text_escape.hpp"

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

// The well-formed UTF-8 sequence that ends `text`, if there is one.
std::optional<Rune> decodeLast(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    // The rune must fill the whole suffix. For C2 A0, length 1 sees a lone continuation byte and
    // fails, and length 2 yields U+00A0.
    const auto rune = decodeUtf8(text.substr(text.size() - length));
    if (rune && rune->length == length) return rune;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  while (auto rune = decodeUtf8(text)) {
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
  // No space is required here, so "/discover now" matches too and its rest is dropped, while
  // "/name" without a space falls through to chat.
  if (line.starts_with(kDiscoverPrefix)) return {ConsoleCommand::Kind::discover, {}};
  return {ConsoleCommand::Kind::chat, std::string(line)};
}

}  // namespace mirl
