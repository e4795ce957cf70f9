/*
 * Turns bytes into lowercase hex, two characters per byte with the high half first: 0x0f becomes
 * "0f".
 */
#include "p2p/common/bytes.hpp"

namespace p2p {

std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace p2p
