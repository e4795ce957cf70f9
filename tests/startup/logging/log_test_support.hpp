// Small fixtures shared by the logging tests: a scratch folder, file reading,
// a fixed clock and a pinned local time zone.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "startup/log_clock.hpp"
#include "support/temp_folder.hpp"

namespace mirl::testing {

// The logging tests' name for a temporary folder.
using ScratchFolder = TempFolder;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline mode_t permissionBits(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// 2020-10-05 12:03:27.415 UTC: 14:03:27 two hours east of UTC.
inline LogTime sampleTime() {
  using namespace std::chrono;
  return sys_days{year{2020} / October / 5} + hours{12} + minutes{3} + seconds{27} +
         milliseconds{415};
}

inline LogTime fixedClockValue = sampleTime();
inline LogTime fixedClock() {
  return fixedClockValue;
}

// Pins the local time zone for one test and restores the old one after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// POSIX zones without daylight saving: the sign is west-positive.
inline constexpr const char* kTwoHoursEast = "TST-2";
inline constexpr const char* kFiveAndHalfHoursWest = "TST+5:30";
inline constexpr const char* kUtc = "UTC0";

}  // namespace mirl::testing
