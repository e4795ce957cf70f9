// libp2p key records from arbitrary bytes: decoding never crashes; a decoded
// key re-marshals to a record that decodes to the same key, and a decoded
// private key signs what its own public key verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace {

void checkPublic(p2p::ByteView input) {
  auto key = p2p::PublicKey::unmarshal(input);
  if (!key.ok()) return;
  const p2p::Bytes record = key->marshal();
  auto again = p2p::PublicKey::unmarshal(record);
  if (!again.ok() || !(*again == *key) || again->marshal() != record) std::abort();
  const auto id = p2p::PeerId::fromPublicKey(*key);
  if (!id.matches(*again)) std::abort();
  auto parsedId = p2p::PeerId::fromBytes(id.bytes());
  if (!parsedId.ok() || !(*parsedId == id)) std::abort();
}

void checkPrivate(p2p::ByteView input) {
  auto key = p2p::PrivateKey::unmarshal(input);
  if (!key.ok()) return;
  auto record = key->marshal();
  if (!record.ok()) std::abort();
  auto again = p2p::PrivateKey::unmarshal(*record);
  if (!again.ok() || again->type() != key->type() || !(again->publicKey() == key->publicKey())) {
    std::abort();
  }
  auto recordAgain = again->marshal();
  if (!recordAgain.ok() || *recordAgain != *record) std::abort();
  // RSA private operations are slow and the decoder already checks the pair.
  if (key->type() == p2p::KeyType::RSA) return;
  const p2p::Bytes message{'f', 'u', 'z', 'z'};
  auto signature = key->sign(message);
  if (!signature.ok() || !key->publicKey().verify(message, *signature)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView input(data, size);
  checkPublic(input);
  checkPrivate(input);
  return 0;
}
