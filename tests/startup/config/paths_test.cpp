/*
 * Pins the path rules of cleanPath and joinPath as pairs of input and result; they work on text
 * alone, with no folder created.
 */
#include "startup/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mirl {
namespace {

// In a/../../b the first .. cancels a and the second stays, giving ../b; at the root it is
// dropped.
TEST(CleanPath, LexicalRules) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"..//..", "../.."},
      {"/a/b/../../..", "/"},
      {"/home/u/logs/", "/home/u/logs"},
      {"a/b/../../c/./d/", "c/d"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(cleanPath(input), expected) << input;
}

// Two empty parts stay empty, although cleanPath turns an empty path into a dot.
TEST(JoinPath, OneSlashThenClean) {
  EXPECT_EQ(joinPath("/home/u", "logs/"), "/home/u/logs");
  EXPECT_EQ(joinPath("/home/u/", "/x"), "/home/u/x");
  EXPECT_EQ(joinPath("/home/u", ""), "/home/u");
  EXPECT_EQ(joinPath("", "a/"), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("keys", "../node.key"), "node.key");
}

}  // namespace
}  // namespace mirl
