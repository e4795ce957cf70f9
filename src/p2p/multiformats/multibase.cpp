/*
 * Adds or strips the "z" prefix around base58 text and leaves the alphabet and length checks to
 * base58Decode(), without counting the prefix.
 */
#include "p2p/multiformats/multibase.hpp"

#include "p2p/multiformats/base58.hpp"

namespace p2p {

std::string multibaseEncodeBase58(ByteView bytes) {
  return 'z' + base58Encode(bytes);
}

Result<Bytes> multibaseDecode(std::string_view text) {
  if (text.empty()) return makeError("multibase: empty text");
  if (text.front() != 'z') return makeError("multibase: unsupported base");
  return base58Decode(text.substr(1));
}

}  // namespace p2p
