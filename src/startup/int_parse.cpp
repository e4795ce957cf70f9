#include "startup/int_parse.hpp"

#include <limits>
#include <string>

#include "startup/quoted_text.hpp"

namespace mirl {

namespace {

// The message wording users of Go-style tools already know from this parse.
p2p::Error numberError(std::string_view text, std::string_view reason) {
  return p2p::makeError("strconv.ParseInt: parsing " + quoteText(text) + ": " +
                        std::string(reason));
}

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Failure { kNone, kSyntax, kRange };

// The magnitude of an unsigned literal; on overflow it stops with kRange at
// the digit that overflows, before later syntax errors are seen.
Failure parseMagnitude(std::string_view text, std::uint64_t& magnitude) {
  if (text.empty()) return Failure::kSyntax;
  const std::string_view whole = text;
  unsigned base = 10;
  if (text[0] == '0') {
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Failure::kSyntax;
    }
    if (digit >= base) return Failure::kSyntax;
    if (n >= cutoff) {
      magnitude = kMax;
      return Failure::kRange;
    }
    n *= base;
    const std::uint64_t next = n + digit;
    if (next < n) {
      magnitude = kMax;
      return Failure::kRange;
    }
    n = next;
  }
  if (underscores && !underscoresWellPlaced(whole)) return Failure::kSyntax;
  magnitude = n;
  return Failure::kNone;
}

}  // namespace

p2p::Result<std::int64_t> parseIntegerLiteral(std::string_view text) {
  constexpr std::string_view kSyntax = "invalid syntax";
  constexpr std::string_view kRange = "value out of range";
  if (text.empty()) return numberError(text, kSyntax);
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (parseMagnitude(digits, magnitude) == Failure::kSyntax) return numberError(text, kSyntax);
  // A range failure above left the largest magnitude, which fails here too.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return numberError(text, kRange);
  if (negative && magnitude > kLimit) return numberError(text, kRange);
  if (negative) {
    // Two's complement negation also covers the magnitude 2^63.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace mirl
