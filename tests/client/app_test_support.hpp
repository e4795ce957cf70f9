// Fixtures shared by the client and service tests: the main log and standard
// error captured in memory, scratch folders, and real pubsub nodes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "startup/log_formatters.hpp"
#include "startup/logger.hpp"

namespace mirl::testing {

class CapturedLog : public LogOutput {
 public:
  p2p::Status write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    text_.append(line);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Points the main log at memory for one test, at level debug, with only the
// level in front of each message so lines compare exactly.
class MainLogCapture {
 public:
  MainLogCapture() : output_(std::make_shared<CapturedLog>()) {
    logger.setOutput(output_);
    logger.setLevel(LogLevel::debug);
    logger.setFormatter(&levelOnlyLine);
  }
  ~MainLogCapture() {
    logger.setOutput(nullptr);
    logger.setFormatter(&formatMainLogLine);
  }
  MainLogCapture(const MainLogCapture&) = delete;
  MainLogCapture& operator=(const MainLogCapture&) = delete;

  std::string text() const { return output_->text(); }
  bool contains(std::string_view part) const { return output_->contains(part); }

 private:
  static std::string levelOnlyLine(const LogEntry& entry) {
    return "[" + std::string(upperLevelName(entry.level)) + "] " + std::string(entry.message);
  }
  std::shared_ptr<CapturedLog> output_;
};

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

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirl-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `name` with `content`; `executable` makes it mode 0755.
  std::string write(const std::string& name, const std::string& content,
                    bool executable = false) const {
    const std::string file = *this / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(
        file, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    return file;
  }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The lines of `text` that hold `part`, in order.
inline std::vector<std::string> linesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace mirl::testing
