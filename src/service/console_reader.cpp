#include "service/console_reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace mirl {

std::string withoutTrailingCr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ConsoleReader::takeLine() {
  const auto newline = pending_.find('\n');
  // The limit counts every byte before the line feed, a carriage return too.
  if (newline == std::string::npos || newline > kMaxConsoleLineBytes) return std::nullopt;
  std::string line = pending_.substr(0, newline);
  pending_.erase(0, newline + 1);
  return withoutTrailingCr(std::move(line));
}

std::optional<std::string> ConsoleReader::next() {
  while (!ended_) {
    if (auto line = takeLine()) return line;
    if (pending_.size() > kMaxConsoleLineBytes) {
      ended_ = true;  // too long: the rest of the input is not read
      pending_.clear();
      return std::nullopt;
    }
    std::array<char, 16384> chunk;
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      if (pending_.empty()) return std::nullopt;
      std::string last = std::move(pending_);
      pending_.clear();
      return withoutTrailingCr(std::move(last));
    }
    pending_.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

}  // namespace mirl
