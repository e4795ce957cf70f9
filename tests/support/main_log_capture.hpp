// The main log captured in memory for one test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "startup/log_formatters.hpp"
#include "startup/logger.hpp"

namespace mirl::testing {

// Keeps every main-log line for the test to look at.
class CapturedLog : public LogOutput {
 public:
  p2p::Status write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line;
    return all;
  }
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Points the main log at memory while this lives, at `level`. By default only
// the level is put in front of each message so lines compare exactly; pass
// &formatMainLogLine to see the lines as the node writes them.
class MainLogCapture {
 public:
  explicit MainLogCapture(LogLevel level = LogLevel::debug, LineFormatter format = &levelOnlyLine)
      : output_(std::make_shared<CapturedLog>()) {
    logger.setOutput(output_);
    logger.setLevel(level);
    logger.setFormatter(format);
  }
  ~MainLogCapture() {
    logger.setOutput(nullptr);
    logger.setFormatter(&formatMainLogLine);
  }
  MainLogCapture(const MainLogCapture&) = delete;
  MainLogCapture& operator=(const MainLogCapture&) = delete;

  std::vector<std::string> lines() const { return output_->lines(); }
  std::string text() const { return output_->text(); }
  bool contains(std::string_view part) const { return output_->contains(part); }

 private:
  static std::string levelOnlyLine(const LogEntry& entry) {
    return "[" + std::string(upperLevelName(entry.level)) + "] " + std::string(entry.message);
  }
  std::shared_ptr<CapturedLog> output_;
};

}  // namespace mirl::testing
