/*
 * Turns a log entry into one line of text, either bracketed or as key=value fields. Both layouts
 * break the time down with localBrokenDown and print it with dateTime, differing only in separator
 * and zone suffix, and both take the level's name from one table. The key=value layout sends its
 * values through formatLogValue, which decides on quoting, while the main layout copies the
 * message unchanged.
 */
#include "startup/log_formatters.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "startup/quoted_text.hpp"

namespace mirl {

namespace {

struct LevelNames {
  std::string_view upper;
  std::string_view lower;
};

// Indexed by level number.
constexpr LevelNames kLevelNames[] = {
    {"PANIC", "panic"}, {"FATAL", "fatal"}, {"ERROR", "error"}, {"WARNING", "warning"},
    {"INFO", "info"},   {"DEBUG", "debug"}, {"TRACE", "trace"},
};

const LevelNames& namesOf(LogLevel level) {
  static constexpr LevelNames unknown{"UNKNOWN", "unknown"};
  // The cast turns a negative level into a huge index, so this one upper bound catches both ends:
  // -1 and 7 both give the unknown pair.
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kLevelNames) ? kLevelNames[index] : unknown;
}

}  // namespace

std::string_view upperLevelName(LogLevel level) {
  return namesOf(level).upper;
}

std::string_view lowerLevelName(LogLevel level) {
  return namesOf(level).lower;
}

namespace {

std::tm localBrokenDown(LogTime time) {
  // floor rounds towards the past, so half a second before the epoch becomes -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t stamp = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&stamp, &local);
  return local;
}

std::string dateTime(const std::tm& local, char separator) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, separator, local.tm_hour, local.tm_min,
                local.tm_sec);
  return text;
}

bool isBareValueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string formatLocalDateTime(LogTime time) {
  return dateTime(localBrokenDown(time), ' ');
}

std::string formatLocalRfc3339(LogTime time) {
  const std::tm local = localBrokenDown(time);
  std::string text = dateTime(local, 'T');
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) return text + "Z";
  // The sign is split off first because / and % keep it: -210 minutes would give -3 and -30, while
  // 210 gives 03 and 30 behind the '-'.
  const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+', absolute / 60,
                absolute % 60);
  return text + zone;
}

std::string formatLogValue(std::string_view value) {
  // all_of holds for an empty range, so an empty value comes back bare, without quotes.
  if (std::all_of(value.begin(), value.end(), isBareValueChar)) return std::string(value);
  return quoteText(value);
}

// Built in one piece rather than by replacing placeholders in the template:
// the result is the same, and text inside the message is never touched.
std::string formatMainLogLine(const LogEntry& entry) {
  std::string line;
  const std::string time = formatLocalDateTime(entry.time);
  const std::string_view level = upperLevelName(entry.level);
  // The 8 covers the seven fixed characters around level, time and message.
  line.reserve(level.size() + time.size() + entry.message.size() + 8);
  line += '[';
  line += level;
  line += "]: ";
  line += time;
  line += " - ";
  line += entry.message;
  return line;
}

std::string formatKeyValueLogLine(const LogEntry& entry) {
  std::string line = "time=" + formatLogValue(formatLocalRfc3339(entry.time));
  line += " level=";
  line += formatLogValue(lowerLevelName(entry.level));
  if (!entry.message.empty()) {
    line += " msg=";
    line += formatLogValue(entry.message);
  }
  line += '\n';
  return line;
}

}  // namespace mirl
