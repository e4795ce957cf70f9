// Unbuffered writes to standard output and error. Start-up may end the process
// with _Exit right after a message, so nothing may wait in a stdio buffer; one
// write per message also keeps lines of different tasks apart.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace mirl {

inline void writeAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken console
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

inline void writeStdout(std::string_view text) {
  writeAllTo(STDOUT_FILENO, text);
}
inline void writeStderr(std::string_view text) {
  writeAllTo(STDERR_FILENO, text);
}

}  // namespace mirl
