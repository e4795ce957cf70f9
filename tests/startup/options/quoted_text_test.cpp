#include "startup/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mirl {
namespace {

TEST(QuoteText, EscapesWhatCannotBeReadAsIs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", R"("")"},
      {"mirl-p2p-node.ini", R"("mirl-p2p-node.ini")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Valid UTF-8 letters and symbols stay readable.
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8: lone, truncated, overlong, surrogate, too large.
      {"\xFF", R"("\xff")"},
      {"\xC3", R"("\xc3")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Characters that do not print: controls, separators, format, private use, unassigned.
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", R"("\u200b\u2028\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xCD\xB8", R"("\u0378")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quoteText(input), expected);
  }
}

}  // namespace
}  // namespace mirl
