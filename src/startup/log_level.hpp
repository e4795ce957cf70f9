// Levels shared by the main log and the discover log. A message is written
// when its level number is at most the logger's level.
#pragma once

#include <string_view>

namespace mirl {

enum class LogLevel : int {
  panic = 0,
  fatal = 1,
  error = 2,
  warning = 3,
  info = 4,
  debug = 5,
  trace = 6,
};

// "PANIC" .. "TRACE", as the main log writes them.
std::string_view upperLevelName(LogLevel level);
// "panic" .. "trace", as the discover log writes them.
std::string_view lowerLevelName(LogLevel level);

}  // namespace mirl
