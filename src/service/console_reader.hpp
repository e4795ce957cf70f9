// Lines of the console from a file descriptor, bounded: a line (without its
// line feed) may hold at most 65,535 bytes; a longer one ends the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace mirl {

inline constexpr std::size_t kMaxConsoleLineBytes = 65535;

class ConsoleReader {
 public:
  explicit ConsoleReader(int fd) : fd_(fd) {}

  // The next line without its line feed and without one carriage return
  // before it; a last line without line feed is still delivered. nullopt at
  // the end of input, on a read error and for a line that is too long.
  std::optional<std::string> next();

 private:
  // Takes the first complete line out of pending_, if there is one.
  std::optional<std::string> takeLine();

  int fd_;
  std::string pending_;
  bool ended_ = false;
};

// Drops one carriage return at the end of a line.
std::string withoutTrailingCr(std::string line);

}  // namespace mirl
