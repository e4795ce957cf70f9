#include "p2p/kad/key.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cstdlib>

#include "p2p/multiformats/multihash.hpp"

namespace p2p::kad {

Key keyOf(ByteView bytes) {
  Key key{};
  unsigned int length = 0;
  // SHA-256 through EVP fails only when the library cannot allocate, which
  // leaves nothing sensible to go on with.
  if (EVP_Digest(bytes.data(), bytes.size(), key.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kKeyBytes) {
    std::abort();
  }
  return key;
}

Key distance(const Key& a, const Key& b) {
  Key out{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return out;
}

std::size_t commonPrefixLength(const Key& a, const Key& b) {
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    const auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return kKeyBits;
}

bool closer(const Key& a, const Key& b, const Key& target) {
  return distance(a, target) < distance(b, target);
}

Bytes randomKeyInBucket(const Key& local, std::size_t shared, std::mt19937_64& random) {
  while (true) {
    Bytes seed(32);
    for (auto& byte : seed) byte = static_cast<std::uint8_t>(random());
    Bytes candidate = multihashSha256(seed);
    if (commonPrefixLength(keyOf(ByteView(candidate)), local) == shared) return candidate;
  }
}

}  // namespace p2p::kad
