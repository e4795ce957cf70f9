/*
 * Filters messages by level, formats them and hands each finished line to an output, for the main
 * log and the discover log alike. The printf-style methods build their text through vlogf, plain
 * text enters through log, and both end in writeLine, which formats and writes under the logger's
 * mutex. A line whose write fails is reported on standard error. Until setOutput has run, messages
 * are dropped silently.
 */
#include "startup/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "startup/abort.hpp"
#include "startup/globals.hpp"
#include "startup/paths.hpp"
#include "startup/rotating_writer.hpp"

namespace mirl {

namespace {

// Holds the main log without ever running its destructor.
union ImmortalLogger {
  constexpr ImmortalLogger() : value() {}
  // A union does not destroy its members, so this empty body leaves value alive. It must be
  // written out, because Logger's non-trivial destructor would otherwise delete the union's.
  ~ImmortalLogger() {}
  Logger value;
};

// constinit guarantees compile-time initialization, so static constructors elsewhere can already
// use the logger.
constinit ImmortalLogger mainLogStorage;

constexpr mode_t kLogFileMode = 0644;

std::string formatMessage(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // vsnprintf uses up the list it is given; the first pass takes a copy so that args is still
  // unread for a second one.
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  const auto size = static_cast<std::size_t>(length);
  // The returned length excludes the terminator: 511 characters fit the buffer, 512 need the
  // second pass.
  if (size < sizeof small) return std::string(small, size);
  std::string text(size, '\0');
  std::vsnprintf(text.data(), size + 1, format, args);
  return text;
}

void reportLostLine(const std::string& error) {
  const std::string line = "Failed to write to log, " + error + "\n";
  // One write, so the report never mixes with another task's output.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

constinit Logger& logger = mainLogStorage.value;

LogTime systemNow() {
  return std::chrono::system_clock::now();
}

FileWriteOutcome writeAllToFile(int fd, std::string_view bytes) {
  FileWriteOutcome outcome;
  while (outcome.stored < bytes.size()) {
    const ssize_t written =
        ::write(fd, bytes.data() + outcome.stored, bytes.size() - outcome.stored);
    if (written < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      break;
    }
    // A write of zero bytes sets no errno, so EIO is reported and the loop ends instead of
    // spinning.
    if (written == 0) {
      outcome.error = EIO;
      break;
    }
    // After 60 of 100 bytes, the next call starts at offset 60 and asks for 40.
    outcome.stored += static_cast<std::size_t>(written);
  }
  return outcome;
}

void Logger::setOutput(std::shared_ptr<LogOutput> output) {
  std::lock_guard lock(mutex_);
  // If this drops the last reference to the old output, it is destroyed under the lock, when no
  // line is being written to it.
  output_ = std::move(output);
}

void Logger::setFormatter(LineFormatter formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = formatter;
}

void Logger::log(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  writeLine(level, message);
}

void Logger::vlogf(LogLevel level, const char* format, va_list args) {
  if (!enabled(level)) return;
  const std::string message = formatMessage(format, args);
  writeLine(level, message);
}

void Logger::logf(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogf(level, format, args);
  va_end(args);
}

// A variadic function cannot pass on its "...", so each level's method needs its own va_start and
// va_end around vlogf.
#define MIRL_DEFINE_LEVEL_PRINTF(name, logLevel) \
  void Logger::name(const char* format, ...) {   \
    va_list args;                                \
    va_start(args, format);                      \
    vlogf(logLevel, format, args);               \
    va_end(args);                                \
  }

MIRL_DEFINE_LEVEL_PRINTF(errorf, LogLevel::error)
MIRL_DEFINE_LEVEL_PRINTF(warningf, LogLevel::warning)
MIRL_DEFINE_LEVEL_PRINTF(infof, LogLevel::info)
MIRL_DEFINE_LEVEL_PRINTF(debugf, LogLevel::debug)
MIRL_DEFINE_LEVEL_PRINTF(tracef, LogLevel::trace)

#undef MIRL_DEFINE_LEVEL_PRINTF

void Logger::writeLine(LogLevel level, std::string_view message) {
  // The clock is read before the lock is taken, so waiting for another thread's line does not
  // shift the time.
  const LogEntry entry{level, clock_.load()(), message};
  std::string error;
  {
    std::lock_guard lock(mutex_);
    if (!output_) return;
    const p2p::Status status = output_->write(formatter_(entry));
    if (status.ok()) return;
    // The text is copied out so that the report to standard error happens after the mutex is
    // released.
    error = status.message();
  }
  reportLostLine(error);
}

void setupMainLog() {
  auto writer = std::make_shared<RotatingFileWriter>(joinPath(logFolderPath, kMainLogFileName));
  logger.setOutput(std::move(writer));
  logger.setLevel(LogLevel::debug);
  logger.setFormatter(&formatMainLogLine);
}

p2p::Result<std::shared_ptr<AppendFileOutput>> AppendFileOutput::open(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return p2p::makeError("open " + path + ": " + std::strerror(errno));
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<AppendFileOutput>(new AppendFileOutput(path, fd));
}

AppendFileOutput::~AppendFileOutput() {
  ::close(fd_);
}

p2p::Status AppendFileOutput::write(std::string_view line) {
  const FileWriteOutcome outcome = writeAllToFile(fd_, line);
  if (outcome.error == 0) return {};
  return p2p::makeError("write " + path_ + ": " + std::strerror(outcome.error));
}

p2p::Result<std::unique_ptr<Logger>> makeDiscoverLogger(const std::string& path) {
  auto file = AppendFileOutput::open(path);
  if (!file) return file.error();
  auto discoverLogger = std::make_unique<Logger>(&formatKeyValueLogLine);
  discoverLogger->setOutput(std::move(file.value()));
  discoverLogger->setLevel(LogLevel::debug);
  return discoverLogger;
}

std::unique_ptr<Logger> openDiscoverLog() {
  auto discoverLogger = makeDiscoverLogger(joinPath(logFolderPath, kDiscoverLogFileName));
  if (!discoverLogger) abortStartup(discoverLogger.message());
  return std::move(discoverLogger.value());
}

}  // namespace mirl
