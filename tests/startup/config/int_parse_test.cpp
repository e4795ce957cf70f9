/*
 * Feeds parseIntegerLiteral two tables: texts it must accept, with their values, and texts it must
 * refuse, with the complete error message. Each row is an independent call, so the order of rows
 * carries no meaning. The accepted forms are those of Go's integer literals with the base taken
 * from the prefix, and the expected errors have the wording of Go's strconv package.
 */
#include "startup/int_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace mirl {
namespace {

// The prefix picks the base, and a bare leading zero means octal: 0123 is 1*64 + 2*8 + 3 = 83. An
// underscore may stand between digits or right after the prefix and adds nothing to the value. The
// sign comes before the prefix, so -0x10 is -16.
TEST(ParseIntegerLiteral, AcceptsEveryLiteralForm) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive one, so 9223372036854775808 is valid
  // only behind a minus sign.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"8080", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"0123", 83},
      {"00", 0},
      {"8_080", 8080},
      {"0x_1F90", 8080},
      {"0_1", 1},
      {"-0x10", -16},
      {"1_000_000", 1000000},
      {"70000", 70000},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parseIntegerLiteral(text);
    // A refused text ends the test here, because the next line reads the parsed value.
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.message();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

// 08080 is refused because its leading zero makes it octal, where 8 is no digit. A line feed in
// the input must appear in the message as the two characters \n.
TEST(ParseIntegerLiteral, ErrorsNameTheTextAndTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"08080", R"(strconv.ParseInt: parsing "08080": invalid syntax)"},
      {"8080 ", R"(strconv.ParseInt: parsing "8080 ": invalid syntax)"},
      {" 8080", R"(strconv.ParseInt: parsing " 8080": invalid syntax)"},
      {"8\n", R"(strconv.ParseInt: parsing "8\n": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b2", R"(strconv.ParseInt: parsing "0b2": invalid syntax)"},
      {"0o8", R"(strconv.ParseInt: parsing "0o8": invalid syntax)"},
      {"0xG", R"(strconv.ParseInt: parsing "0xG": invalid syntax)"},
      {"_8080", R"(strconv.ParseInt: parsing "_8080": invalid syntax)"},
      {"8080_", R"(strconv.ParseInt: parsing "8080_": invalid syntax)"},
      {"80__80", R"(strconv.ParseInt: parsing "80__80": invalid syntax)"},
      {"0x_", R"(strconv.ParseInt: parsing "0x_": invalid syntax)"},
      {"_", R"(strconv.ParseInt: parsing "_": invalid syntax)"},
      {"+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"4001.0", R"(strconv.ParseInt: parsing "4001.0": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"0x8000000000000000",
       R"(strconv.ParseInt: parsing "0x8000000000000000": value out of range)"},
      {"18446744073709551616",
       R"(strconv.ParseInt: parsing "18446744073709551616": value out of range)"},
      // The overflow is seen before the bad character that follows it.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parseIntegerLiteral(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.message(), expected);
  }
}

}  // namespace
}  // namespace mirl
