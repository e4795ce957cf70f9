/*
 * Converts between bytes and base58 text by treating the input as one big number and changing its
 * base digit by digit. Both directions keep the digits least significant first, so growth is an
 * append, and reverse them at the end. Leading zeros do not show in a number's value, so they are
 * counted first and carried over one for one as '1' characters.
 */
#include "p2p/multiformats/base58.hpp"

#include <algorithm>
#include <array>

namespace p2p {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> makeDigitTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet, since 0 is the value of '1'.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kDigitValue = makeDigitTable();

}  // namespace

std::string base58Encode(ByteView bytes) {
  const auto zeros = static_cast<std::size_t>(
      std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }) -
      bytes.begin());
  // Base-58 digits of the rest, least significant first; log(256)/log(58) < 1.38.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    // Multiplies the number so far by 256 and adds the next byte. For bytes 01 00, the digits go
    // from [1] to [24, 4], as 256 = 4 * 58 + 24, which reads "5R" once reversed.
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text(zeros, '1');
  text.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(kAlphabet[*it]);
  return text;
}

Result<Bytes> base58Decode(std::string_view text) {
  // Each character walks all bytes produced so far, so the work grows with the square of the
  // length; this caps it.
  if (text.size() > kMaxBase58TextLength) return makeError("base58: text too long");
  const auto ones = static_cast<std::size_t>(
      std::find_if(text.begin(), text.end(), [](char c) { return c != '1'; }) - text.begin());
  // Base-256 digits of the rest, least significant first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps a negative char from indexing before the table.
    const int value = kDigitValue[static_cast<unsigned char>(text[i])];
    if (value < 0) return makeError("base58: invalid character");
    auto carry = static_cast<unsigned>(value);
    // The reverse step, times 58 plus the digit: "5R" gives 4, then 4 * 58 + 24 = 256, stored as
    // [0, 1] and returned as 01 00.
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace p2p
