// What a console line asks for: a nickname, an app-node lookup, an
// announcement, or (anything else) a chat message.
#pragma once

#include <string>
#include <string_view>

namespace mirl {

struct ConsoleCommand {
  enum class Kind { name, appId, discover, chat };
  Kind kind = Kind::chat;
  // The nickname or the path (trimmed); the whole line for a chat message;
  // empty for an announcement.
  std::string argument;
};

// Prefixes compare byte for byte at the very start; the first match wins.
ConsoleCommand parseConsoleLine(std::string_view line);

// Removes leading and trailing Unicode white space (UTF-8). Bytes that are
// not valid UTF-8 are not white space and stop the trimming.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace mirl
