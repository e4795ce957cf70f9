/*
 * Builds multihashes from raw data or a SHA-256 digest, and parses them back with strict length
 * checks.
 */
#include "p2p/multiformats/multihash.hpp"

#include <openssl/evp.h>

#include "p2p/multiformats/varint.hpp"

namespace p2p {
namespace {

constexpr std::size_t kSha256Length = 32;

// A 32-byte SHA-256 digest becomes 12 20 and the digest, 34 bytes in all.
Bytes wrap(std::uint64_t code, ByteView digest) {
  Bytes out;
  appendVarint(out, code);
  appendVarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace

Bytes multihashIdentity(ByteView data) {
  return wrap(kMultihashIdentity, data);
}

Bytes multihashSha256(ByteView data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest with SHA-256 fails only when the library cannot allocate.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != kSha256Length) {
    // No valid multihash is empty, so callers can test for this; decodeMultihash() would refuse it
    // as a truncated code.
    return {};
  }
  return wrap(kMultihashSha2_256, ByteView(digest, length));
}

Result<Multihash> decodeMultihash(ByteView bytes) {
  auto code = decodeVarint(bytes);
  if (!code) return makeError("multihash: bad code: " + code.message());
  auto rest = bytes.subspan(code->length);
  auto length = decodeVarint(rest);
  if (!length) return makeError("multihash: bad length: " + length.message());
  rest = rest.subspan(length->length);
  // Equality refuses both a cut digest and trailing bytes, so the input must be one multihash and
  // nothing more.
  if (length->value != rest.size()) return makeError("multihash: length does not match digest");
  if (code->value == kMultihashSha2_256 && rest.size() != kSha256Length) {
    return makeError("multihash: sha2-256 digest is not 32 bytes");
  }
  return Multihash{code->value, Bytes(rest.begin(), rest.end())};
}

}  // namespace p2p
