/*
 * Checks parseDecimalUint64 against a table of inputs, each with either the number it must give or
 * the exact error text.
 */
#include "client/decimal_parse.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace mirl {
namespace {

struct ParseCase {
  std::string_view text;
  std::optional<std::uint64_t> value;
  std::string_view error;  // when value is absent
};

TEST(DecimalParse, AcceptsOnlyPlainDigitsUpToTheLargestUint64) {
  // The limit is 2^64 - 1, so raising the last digit of 18446744073709551615 by one overflows. In
  // "18446744073709551616x" the twentieth digit overflows before the x is reached; in
  // "1x99999999999999999999" the x comes second and decides. Expected texts are raw strings, so \n
  // there is a backslash and a letter, while the input holds a real newline. The "4\0" input needs
  // its explicit length, or it would end at the NUL.
  const ParseCase cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"0007", 7, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"18446744073709551616", std::nullopt,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"99999999999999999999999", std::nullopt,
       R"(strconv.ParseUint: parsing "99999999999999999999999": value out of range)"},
      // The first problem from the left decides.
      {"18446744073709551616x", std::nullopt,
       R"(strconv.ParseUint: parsing "18446744073709551616x": value out of range)"},
      {"1x99999999999999999999", std::nullopt,
       R"(strconv.ParseUint: parsing "1x99999999999999999999": invalid syntax)"},
      {"+5", std::nullopt, R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {"-1", std::nullopt, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {" 5", std::nullopt, R"(strconv.ParseUint: parsing " 5": invalid syntax)"},
      {"42\n", std::nullopt, R"(strconv.ParseUint: parsing "42\n": invalid syntax)"},
      {"42\r", std::nullopt, R"(strconv.ParseUint: parsing "42\r": invalid syntax)"},
      {"1_000", std::nullopt, R"(strconv.ParseUint: parsing "1_000": invalid syntax)"},
      {"abc", std::nullopt, R"(strconv.ParseUint: parsing "abc": invalid syntax)"},
      {std::string_view("4\0", 2), std::nullopt,
       R"(strconv.ParseUint: parsing "4\x00": invalid syntax)"},
      {"", std::nullopt, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parseDecimalUint64(c.text);
    if (c.value) {
      // Fatal because *parsed below needs a value; a failure ends the whole test, not just this
      // row.
      ASSERT_TRUE(parsed.ok()) << parsed.message();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace mirl
