// base58btc and multihash decoding: never crash; decoded values re-encode exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiformats/base58.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView input(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = p2p::base58Decode(text); decoded.ok()) {
    if (p2p::base58Encode(*decoded) != text) std::abort();
  }
  // Any bytes survive an encode/decode round trip while the text stays in
  // bounds (700 bytes take at most 957 characters; encoding is quadratic too).
  if (size <= 700) {
    const std::string encoded = p2p::base58Encode(input);
    auto back = p2p::base58Decode(encoded);
    if (!back.ok() || !std::equal(back->begin(), back->end(), input.begin(), input.end())) {
      std::abort();
    }
  }

  if (auto hash = p2p::decodeMultihash(input); hash.ok()) {
    p2p::Bytes again = p2p::encodeVarint(hash->code);
    p2p::appendVarint(again, hash->digest.size());
    again.insert(again.end(), hash->digest.begin(), hash->digest.end());
    if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  }
  return 0;
}
