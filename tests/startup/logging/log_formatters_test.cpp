#include "startup/log_formatters.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>

#include "startup/logging/log_test_support.hpp"

namespace mirl {
namespace {

using testing::kFiveAndHalfHoursWest;
using testing::kTwoHoursEast;
using testing::kUtc;
using testing::sampleTime;
using testing::ScopedTimeZone;

TEST(MainLogLine, LayoutWithLocalTimeAndUpperCaseLevel) {
  ScopedTimeZone zone(kTwoHoursEast);
  struct Case {
    LogLevel level;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {LogLevel::debug, "Start mirl p2p node\n",
       "[DEBUG]: 2020-10-05 14:03:27 - Start mirl p2p node\n"},
      {LogLevel::panic, "p", "[PANIC]: 2020-10-05 14:03:27 - p"},
      {LogLevel::fatal, "f", "[FATAL]: 2020-10-05 14:03:27 - f"},
      {LogLevel::error, "e\n", "[ERROR]: 2020-10-05 14:03:27 - e\n"},
      {LogLevel::warning, "w", "[WARNING]: 2020-10-05 14:03:27 - w"},
      {LogLevel::info, "Current IP is 203.0.113.7\n",
       "[INFO]: 2020-10-05 14:03:27 - Current IP is 203.0.113.7\n"},
      {LogLevel::trace, "", "[TRACE]: 2020-10-05 14:03:27 - "},
      // Placeholder texts inside the message are never replaced.
      {LogLevel::info, "%msg% %lvl% %time%", "[INFO]: 2020-10-05 14:03:27 - %msg% %lvl% %time%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMainLogLine({c.level, sampleTime(), c.message}), c.line) << c.message;
  }
}

TEST(MainLogLine, ZeroPaddedFieldsAcrossMidnightInAnotherZone) {
  ScopedTimeZone zone(kFiveAndHalfHoursWest);
  using namespace std::chrono;
  const LogTime early = sys_days{year{2021} / January / 1} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(formatMainLogLine({LogLevel::debug, early, "x"}), "[DEBUG]: 2020-12-31 21:34:05 - x");
}

TEST(KeyValueLogLine, FieldsZoneAndOmittedEmptyMessage) {
  struct Case {
    const char* zone;
    LogLevel level;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {kTwoHoursEast, LogLevel::debug, "Start discover service loop",
       "time=\"2020-10-05T14:03:27+02:00\" level=debug msg=\"Start discover service loop\"\n"},
      {kUtc, LogLevel::info, "ok", "time=\"2020-10-05T12:03:27Z\" level=info msg=ok\n"},
      {kFiveAndHalfHoursWest, LogLevel::error, "",
       "time=\"2020-10-05T06:33:27-05:30\" level=error\n"},
      {kUtc, LogLevel::warning, "a=b", "time=\"2020-10-05T12:03:27Z\" level=warning msg=\"a=b\"\n"},
      {kUtc, LogLevel::trace, "line\n",
       "time=\"2020-10-05T12:03:27Z\" level=trace msg=\"line\\n\"\n"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(formatKeyValueLogLine({c.level, sampleTime(), c.message}), c.line) << c.zone;
  }
}

TEST(KeyValueLogValue, BareOrQuotedWithEscapes) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      // Bare: only [A-Za-z0-9-._/@^+], or nothing at all.
      {"", ""},
      {"AZaz09-._/@^+", "AZaz09-._/@^+"},
      {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/4001"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"a:b", "\"a:b\""},
      {"~", "\"~\""},
      // Quote and backslash escaped.
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      // Named control escapes, then \x for the other ASCII controls.
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes that are not valid UTF-8, one \x each.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80z", R"("\x80z")"},                        // stray continuation byte
      // Printable non-ASCII stays as it is.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD
      // Other non-printable characters: \u or \U.
      {"\xc2\x85", R"("\u0085")"},              // next line, a C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogValue(c.value), c.written) << ::testing::PrintToString(c.value);
  }
}

// glibc's converter as an independent judge of UTF-8.
bool isValidUtf8(const std::string& text) {
  iconv_t converter = iconv_open("UTF-8", "UTF-8");
  std::string in = text;
  std::string out(text.size() * 4 + 4, '\0');
  char* inPointer = in.data();
  char* outPointer = out.data();
  std::size_t inLeft = in.size();
  std::size_t outLeft = out.size();
  const std::size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
  iconv_close(converter);
  return result != static_cast<std::size_t>(-1) && inLeft == 0;
}

// Whatever bytes a message holds, its quoted form is one safe line: valid
// UTF-8, no control bytes, and no unescaped quote inside.
TEST(KeyValueLogValue, AnyBytesGiveOneSafeQuotedLine) {
  std::mt19937 random(20201005);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string value(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : value) c = static_cast<char>(byte(random));
    const std::string written = formatLogValue(value);
    if (written == value) continue;  // bare
    ASSERT_GE(written.size(), 2u);
    ASSERT_EQ(written.front(), '"');
    ASSERT_EQ(written.back(), '"');
    const std::string inside = written.substr(1, written.size() - 2);
    ASSERT_TRUE(isValidUtf8(inside)) << ::testing::PrintToString(value);
    for (std::size_t i = 0; i < inside.size(); ++i) {
      const auto c = static_cast<unsigned char>(inside[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7f) << ::testing::PrintToString(value);
      if (c == '"') {
        ASSERT_EQ(inside[i - 1], '\\') << ::testing::PrintToString(value);
      }
    }
  }
}

}  // namespace
}  // namespace mirl
