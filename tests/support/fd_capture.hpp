// Standard output or error redirected into a file for one scope.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace mirl::testing {

// Redirects a file descriptor (standard output or error) into a temporary
// file while it lives.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char name[] = "/tmp/mirl-capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // What was written so far; the descriptor stays captured.
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t got = ::pread(file_, buffer, sizeof buffer, offset);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};
class StdoutCapture : public FdCapture {
 public:
  StdoutCapture() : FdCapture(STDOUT_FILENO) {}
};

}  // namespace mirl::testing
