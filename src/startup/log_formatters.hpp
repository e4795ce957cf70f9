// The two line layouts: the main log's "[%lvl%]: %time% - %msg%" and the
// discover log's key=value fields. Times are shown in the local zone (TZ).
#pragma once

#include <string>
#include <string_view>

#include "startup/log_clock.hpp"
#include "startup/log_level.hpp"

namespace mirl {

// What a formatter turns into one line of a log file.
struct LogEntry {
  LogLevel level;
  LogTime time;
  std::string_view message;
};

// Stateless so that the process-wide logger can hold one from program start.
using LineFormatter = std::string (*)(const LogEntry& entry);

// "[DEBUG]: 2020-10-05 14:03:27 - <message>", no line end added.
std::string formatMainLogLine(const LogEntry& entry);

// time="2020-10-05T14:03:27+02:00" level=debug msg="<message>" and a line feed.
std::string formatKeyValueLogLine(const LogEntry& entry);

// A key=value value: bare when made only of [A-Za-z0-9-._/@^+] (or empty),
// otherwise double-quoted with backslash escapes.
std::string formatLogValue(std::string_view value);

// "2006-01-02 15:04:05" in local time.
std::string formatLocalDateTime(LogTime time);
// "2006-01-02T15:04:05Z07:00" in local time: +hh:mm, -hh:mm or Z.
std::string formatLocalRfc3339(LogTime time);

}  // namespace mirl
