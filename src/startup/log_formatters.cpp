#include "startup/log_formatters.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "startup/printable_runes.hpp"

namespace mirl {

std::string_view upperLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::panic:
      return "PANIC";
    case LogLevel::fatal:
      return "FATAL";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

std::string_view lowerLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::panic:
      return "panic";
    case LogLevel::fatal:
      return "fatal";
    case LogLevel::error:
      return "error";
    case LogLevel::warning:
      return "warning";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
    case LogLevel::trace:
      return "trace";
  }
  return "unknown";
}

namespace {

std::tm localBrokenDown(LogTime time) {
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

bool isPrintableRune(std::uint32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7f;
  const auto& ranges = detail::printableRuneRanges;
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), rune,
      [](std::uint32_t r, const detail::RuneRange& range) { return r < range.first; });
  return it != ranges.begin() && rune <= std::prev(it)->last;
}

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xbf) {
  return byte >= low && byte <= high;
}

// Decodes one UTF-8 sequence at the front of text. Returns its length, or 0
// when the first byte does not start a valid, shortest-form sequence.
std::size_t decodeRune(std::string_view text, std::uint32_t& rune) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    rune = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || !isContinuation(at(1), low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  std::uint32_t value = lead & (0xffu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (at(i) & 0x3fu);
  rune = value;
  return length;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, value);
  out += text;
}

void appendEscapedRune(std::string& out, std::uint32_t rune, std::string_view encoded) {
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (isPrintableRune(rune)) {
    out += encoded;
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x20 || rune == 0x7f) {
    appendHex(out, "\\x", rune, 2);
  } else if (rune < 0x10000) {
    appendHex(out, "\\u", rune, 4);
  } else {
    appendHex(out, "\\U", rune, 8);
  }
}

std::string quoteLogValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  while (!value.empty()) {
    std::uint32_t rune = 0;
    const std::size_t length = decodeRune(value, rune);
    if (length == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(value.front()), 2);
      value.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, rune, value.substr(0, length));
    value.remove_prefix(length);
  }
  out.push_back('"');
  return out;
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
  const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+', absolute / 60,
                absolute % 60);
  return text + zone;
}

std::string formatLogValue(std::string_view value) {
  if (std::all_of(value.begin(), value.end(), isBareValueChar)) return std::string(value);
  return quoteLogValue(value);
}

// Built in one piece rather than by replacing placeholders in the template:
// the result is the same, and text inside the message is never touched.
std::string formatMainLogLine(const LogEntry& entry) {
  std::string line;
  const std::string time = formatLocalDateTime(entry.time);
  const std::string_view level = upperLevelName(entry.level);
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
