// The leveled logger behind both log files, the process-wide main log
// `logger`, and the set-up of the main log and the discover log.
//
//   mirl::logger.debugf("Start mirl p2p node\n");
//   mirl::logger.infof("Current IP is %s\n", mirl::publicIP.c_str());
//
// Messages carry their own line end; the main log adds none.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "p2p/common/result.hpp"
#include "startup/log_clock.hpp"
#include "startup/log_formatters.hpp"
#include "startup/log_level.hpp"
#include "startup/log_output.hpp"

#define MIRL_PRINTF_FORMAT(formatIndex, firstArgIndex) \
  __attribute__((format(printf, formatIndex, firstArgIndex)))

namespace mirl {

inline constexpr std::string_view kMainLogFileName = "mirl-p2p-node.log";
inline constexpr std::string_view kDiscoverLogFileName = "mirl-p2p-node-discover.log";

class Logger {
 public:
  // No output until one is set: messages are dropped, nothing is printed.
  constexpr Logger() = default;
  explicit Logger(LineFormatter formatter) : formatter_(formatter) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(LogLevel level) { level_.store(static_cast<int>(level)); }
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }
  bool enabled(LogLevel level) const { return static_cast<int>(level) <= level_.load(); }

  void setOutput(std::shared_ptr<LogOutput> output);
  void setFormatter(LineFormatter formatter);
  void setClock(LogClock clock) { clock_.store(clock); }

  // The message is the text as given.
  void log(LogLevel level, std::string_view message);
  // The message is the format filled in; skipped unbuilt when the level excludes it.
  void logf(LogLevel level, const char* format, ...) MIRL_PRINTF_FORMAT(3, 4);
  void vlogf(LogLevel level, const char* format, va_list args) MIRL_PRINTF_FORMAT(3, 0);

  void error(std::string_view message) { log(LogLevel::error, message); }
  void warning(std::string_view message) { log(LogLevel::warning, message); }
  void info(std::string_view message) { log(LogLevel::info, message); }
  void debug(std::string_view message) { log(LogLevel::debug, message); }
  void trace(std::string_view message) { log(LogLevel::trace, message); }

  void errorf(const char* format, ...) MIRL_PRINTF_FORMAT(2, 3);
  void warningf(const char* format, ...) MIRL_PRINTF_FORMAT(2, 3);
  void infof(const char* format, ...) MIRL_PRINTF_FORMAT(2, 3);
  void debugf(const char* format, ...) MIRL_PRINTF_FORMAT(2, 3);
  void tracef(const char* format, ...) MIRL_PRINTF_FORMAT(2, 3);

 private:
  void writeLine(LogLevel level, std::string_view message);

  std::atomic<int> level_{static_cast<int>(LogLevel::info)};
  std::atomic<LogClock> clock_{&systemNow};
  std::mutex mutex_;  // guards output_, formatter_ and the write of a line
  std::shared_ptr<LogOutput> output_;
  LineFormatter formatter_ = &formatMainLogLine;
};

// The main log. Exists from program start and is never destroyed, so a task
// that still logs while the process ends never meets a dead logger.
extern Logger& logger;

// Start-up step 7: the main log goes to logFolderPath/mirl-p2p-node.log,
// rotated at 1 MiB, at level debug, in the "[%lvl%]: %time% - %msg%" layout.
// Opens nothing yet: the file is opened by the first line.
void setupMainLog();

// A file opened for appending (created 0644 when missing) and closed when the
// last logger using it ends.
class AppendFileOutput : public LogOutput {
 public:
  static p2p::Result<std::shared_ptr<AppendFileOutput>> open(const std::string& path);
  ~AppendFileOutput() override;
  AppendFileOutput(const AppendFileOutput&) = delete;
  AppendFileOutput& operator=(const AppendFileOutput&) = delete;

  p2p::Status write(std::string_view line) override;

 private:
  AppendFileOutput(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  const int fd_;
};

// A key=value logger at level debug that appends to path.
p2p::Result<std::unique_ptr<Logger>> makeDiscoverLogger(const std::string& path);

// The discovery loop's log: logFolderPath/mirl-p2p-node-discover.log. Aborts
// the process when the file cannot be opened. The file is closed when the
// returned logger ends, so the loop keeps it for as long as it runs.
std::unique_ptr<Logger> openDiscoverLog();

}  // namespace mirl
