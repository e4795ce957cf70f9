#include "sim/seeded_key.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "sim/link_model.hpp"

namespace mirl::sim {

p2p::PrivateKey seededKey(std::uint64_t seed, std::uint64_t index) {
  // The 32-byte private key: four draws of the mixed seed and index.
  unsigned char secret[32];
  std::uint64_t state = mix(seed ^ mix(index + 0x6b6579ULL));
  for (int word = 0; word < 4; ++word) {
    state = mix(state);
    for (int b = 0; b < 8; ++b) secret[word * 8 + b] = static_cast<unsigned char>(state >> (8 * b));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, sizeof secret),
      &EVP_PKEY_free);
  unsigned char publicKey[32];
  std::size_t publicSize = sizeof publicKey;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicSize) != 1) std::abort();
  // The libp2p PrivateKey record: Type = Ed25519 (1), Data = secret || public.
  p2p::Bytes record = {0x08, 0x01, 0x12, 0x40};
  record.insert(record.end(), secret, secret + 32);
  record.insert(record.end(), publicKey, publicKey + 32);
  auto loaded = p2p::PrivateKey::unmarshal(record);
  if (!loaded) std::abort();
  return *loaded;
}

}  // namespace mirl::sim
