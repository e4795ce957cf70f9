/*
 * Settles one curve, cipher and hash from two proposals. The sign that preferenceOrder returns is
 * passed to selectSuite, which runs firstShared once for each list. All three choices thus follow
 * the same side's preferences.
 */
#include "p2p/secio/algorithms.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string>

namespace p2p::secio {

namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256Of(ByteView first, ByteView second) {
  Bytes joined(first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  Digest digest{};
  SHA256(joined.data(), joined.size(), digest.data());
  return digest;
}

// Compares whole names: "AES-25" is not found in "AES-256,AES-128".
bool listHolds(std::string_view list, std::string_view name) {
  while (true) {
    auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::size_t cipherKeySize(Cipher cipher) {
  return cipher == Cipher::Aes256 ? 32 : 16;
}

std::size_t digestSize(Hash hash) {
  return hash == Hash::Sha256 ? 32 : 64;
}

Result<int> preferenceOrder(ByteView localPubkey, ByteView localNonce, ByteView remotePubkey,
                            ByteView remoteNonce) {
  // The remote computes the same two digests with the roles swapped: its oh1 is our oh2. Its sign
  // is therefore the opposite of ours, and both sides favour the same list.
  Digest oh1 = sha256Of(remotePubkey, localNonce);
  Digest oh2 = sha256Of(localPubkey, remoteNonce);
  if (oh1 == oh2) return makeError("secio: dialed to self (same key and nonce on both sides)");
  return oh1 < oh2 ? -1 : 1;
}

Result<std::string_view> firstShared(int order, std::string_view ours, std::string_view theirs) {
  // With ours "AES-256,AES-128" and theirs "AES-128,AES-256", order 1 picks AES-256 and order -1
  // picks AES-128.
  std::string_view preferred = order > 0 ? ours : theirs;
  std::string_view other = order > 0 ? theirs : ours;
  while (true) {
    auto comma = preferred.find(',');
    std::string_view candidate = preferred.substr(0, comma);
    // Skipping empty names stops two lists with stray commas from agreeing on "". The result is a
    // view into the preferred list and must not outlive it.
    if (!candidate.empty() && listHolds(other, candidate)) return candidate;
    if (comma == std::string_view::npos) break;
    preferred.remove_prefix(comma + 1);
  }
  // The remote decides how long its list is, so only the first 256 characters are quoted.
  return makeError("secio: no algorithm in common between \"" + std::string(ours) + "\" and \"" +
                   std::string(theirs.substr(0, 256)) + "\"");
}

Result<Suite> selectSuite(int order, std::string_view theirExchanges, std::string_view theirCiphers,
                          std::string_view theirHashes) {
  auto curve = firstShared(order, kExchanges, theirExchanges);
  if (!curve) return curve.error();
  auto cipher = firstShared(order, kCiphers, theirCiphers);
  if (!cipher) return cipher.error();
  auto hash = firstShared(order, kHashes, theirHashes);
  if (!hash) return hash.error();

  // Any shared name is one of ours, so each maps to a value below.
  Suite suite;
  suite.curve = *curve == "P-256" ? Curve::P256 : *curve == "P-384" ? Curve::P384 : Curve::P521;
  suite.cipher = *cipher == "AES-256" ? Cipher::Aes256 : Cipher::Aes128;
  suite.hash = *hash == "SHA256" ? Hash::Sha256 : Hash::Sha512;
  return suite;
}

}  // namespace p2p::secio
