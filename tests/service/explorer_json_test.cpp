/*
 * Pins the exact bytes of the JSON text for the explorer, both the whole body with its key order
 * and the escaping of single strings.
 */
#include "service/explorer_json.hpp"

#include <gtest/gtest.h>

namespace mirl {
namespace {

TEST(ExplorerJson, BodyIsCompactWithIpFirst) {
  EXPECT_EQ(explorerRequestBody("203.0.113.7", "12D3KooWAbc"),
            R"({"ip":"203.0.113.7","server_cert":"12D3KooWAbc"})");
  EXPECT_EQ(explorerRequestBody("", ""), R"({"ip":"","server_cert":""})");
}

TEST(ExplorerJson, EscapesLikeAnHtmlSafeEncoder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The raw strings hold the output as it is written, with real backslashes and the surrounding
  // quotes. The input with a zero byte needs its length of 3, or it would end up empty.
  const Case cases[] = {
      {"1.2.3.4\n", R"("1.2.3.4\n")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\t", R"("\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 stays
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                       // cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // beyond the BMP stays
  };
  for (const auto& c : cases) {
    // A new string for each row, because the function appends to what is already there.
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

}  // namespace
}  // namespace mirl
