/*
 * Accepts or refuses a record by comparing the two copies of its key and then, for keys under one
 * prefix, by deriving a peer ID from the public key in the value and comparing it with the ID in
 * the key. The first failed step returns its error.
 */
#include "p2p/kad/record_validation.hpp"

#include <algorithm>
#include <string_view>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace p2p::kad {

namespace {

constexpr std::string_view kPublicKeyPrefix = "/pk/";

bool startsWith(ByteView bytes, std::string_view prefix) {
  // The size test comes first because std::equal would read past the end of an input shorter than
  // the prefix.
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

Status validateRecord(ByteView key, const Record& record) {
  if (key.empty()) return makeError("record put under an empty key");
  if (!std::equal(key.begin(), key.end(), record.key.begin(), record.key.end())) {
    return makeError("record key differs from the key it is put under");
  }
  if (!startsWith(key, kPublicKeyPrefix)) return {};
  // The bytes after the four-byte prefix are parsed as a binary peer ID.
  auto peer = PeerId::fromBytes(key.subspan(kPublicKeyPrefix.size()));
  if (!peer) return makeError("public-key record under a key that names no peer");
  auto publicKey = PublicKey::unmarshal(record.value);
  if (!publicKey) return makeError("public-key record does not hold a public key");
  if (PeerId::fromPublicKey(*publicKey) != *peer) {
    return makeError("public-key record holds another peer's key");
  }
  return {};
}

}  // namespace p2p::kad
