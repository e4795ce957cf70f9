// A log file that is renamed to a time-stamped backup and started afresh
// before it would grow past its size limit. Backups are never removed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "startup/log_clock.hpp"
#include "startup/log_output.hpp"

namespace mirl {

inline constexpr std::uint64_t kMainLogMaxBytes = 1'048'576;

class RotatingFileWriter : public LogOutput {
 public:
  // Opens nothing yet: the file is opened by the first write.
  explicit RotatingFileWriter(std::string fileName, std::uint64_t maxBytes = kMainLogMaxBytes,
                              LogClock now = &systemNow);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  p2p::Status write(std::string_view line) override;

  const std::string& fileName() const { return fileName_; }

  // "<folder>/<stem>-2006-01-02T15-04-05.000<ext>" in UTC.
  static std::string backupName(std::string_view fileName, LogTime time);

 private:
  p2p::Status openExistingOrNew(std::uint64_t lineSize);
  p2p::Status openNew();
  p2p::Status rotate();
  void closeFile();

  const std::string fileName_;
  const std::uint64_t maxBytes_;
  const LogClock now_;

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace mirl
