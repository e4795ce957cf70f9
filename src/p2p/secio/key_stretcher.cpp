/*
 * Expands the shared secret with a chained HMAC, as the TLS 1.2 PRF does, and cuts the output into
 * an IV, cipher key and MAC key for each direction.
 */
#include "p2p/secio/key_stretcher.hpp"

#include "p2p/secio/hmac.hpp"

namespace p2p::secio {

namespace {

StretchedKey splitKey(ByteView half, std::size_t keySize) {
  auto iv = half.subspan(0, kIvSize);
  auto cipherKey = half.subspan(kIvSize, keySize);
  auto macKey = half.subspan(kIvSize + keySize, kMacKeySize);
  return {Bytes(iv.begin(), iv.end()), Bytes(cipherKey.begin(), cipherKey.end()),
          Bytes(macKey.begin(), macKey.end())};
}

}  // namespace

Result<std::pair<StretchedKey, StretchedKey>> stretchKeys(Cipher cipher, Hash hash,
                                                          ByteView secret) {
  const std::size_t keySize = cipherKeySize(cipher);
  const std::size_t half = kIvSize + keySize + kMacKeySize;
  const Bytes seed = toBytes("key expansion");

  auto a = hmacDigest(hash, secret, seed);
  if (!a) return a.error();
  Bytes output;
  // Each round appends HMAC(a || seed) and then replaces a with HMAC(a). For AES-256 each half
  // takes 16 + 32 + 20 = 68 bytes, so 136 are needed; SHA-256 gives 32 a round, so five rounds
  // make 160 and the last 24 go unused.
  while (output.size() < 2 * half) {
    Bytes input = *a;
    input.insert(input.end(), seed.begin(), seed.end());
    auto b = hmacDigest(hash, secret, input);
    if (!b) return b.error();
    output.insert(output.end(), b->begin(), b->end());
    a = hmacDigest(hash, secret, *a);
    if (!a) return a.error();
  }
  ByteView all(output);
  return std::pair{splitKey(all.subspan(0, half), keySize), splitKey(all.subspan(half), keySize)};
}

}  // namespace p2p::secio
