/*
 * Builds peer IDs from public keys, raw bytes or base58 text, and gets the key back out of IDs
 * that carry it inline. Text is decoded and then passes the same multihash checks as raw bytes.
 * The private constructor fills the bytes and the heads together, so comparisons can rely on both.
 */
#include "p2p/crypto/peer_id.hpp"

#include "p2p/multiformats/base58.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {

namespace {

// Records up to this size are carried inline (identity multihash); larger
// ones are hashed. No key can ever yield a longer identity peer ID.
constexpr std::size_t kMaxInlineKeyBytes = 42;

}  // namespace

PeerId::PeerId(Bytes bytes) : bytes_(std::move(bytes)) {
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t byte = i < bytes_.size() ? bytes_[i] : 0;
    // Byte 0 is shifted by 56 and byte 7 by 0; byte 8 starts head_[1]. An ID starting 12 20 has
    // 0x1220 at the top of head_[0].
    head_[i / 8] |= byte << (8 * (7 - i % 8));
  }
}

PeerId PeerId::fromPublicKey(const PublicKey& key) {
  Bytes record = key.marshal();
  // An Ed25519 record takes 2 + 2 + 32 = 36 bytes and stays inline.
  if (record.size() <= kMaxInlineKeyBytes) return PeerId(multihashIdentity(record));
  return PeerId(multihashSha256(record));
}

Result<PeerId> PeerId::fromBytes(ByteView bytes) {
  auto multihash = decodeMultihash(bytes);
  if (!multihash) return makeError("invalid peer ID: " + multihash.message());
  switch (multihash->code) {
    case kMultihashIdentity:
      if (multihash->digest.size() > kMaxInlineKeyBytes) {
        return makeError("invalid peer ID: inline public key longer than 42 bytes");
      }
      break;
    case kMultihashSha2_256:
      break;
    default:
      return makeError("invalid peer ID: multihash code " + std::to_string(multihash->code) +
                       " is neither identity nor sha2-256");
  }
  return PeerId(Bytes(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::fromBase58(std::string_view text) {
  auto bytes = base58Decode(text);
  if (!bytes) return makeError("invalid peer ID text: " + bytes.message());
  return fromBytes(*bytes);
}

std::string PeerId::toBase58() const {
  return base58Encode(bytes_);
}

std::optional<PublicKey> PeerId::extractPublicKey() const {
  auto multihash = decodeMultihash(bytes_);
  // A SHA-256 ID holds only a digest, from which no key can be recovered.
  if (!multihash || multihash->code != kMultihashIdentity) return std::nullopt;
  auto key = PublicKey::unmarshal(multihash->digest);
  if (!key) return std::nullopt;
  return std::move(*key);
}

bool PeerId::matches(const PublicKey& key) const {
  return !bytes_.empty() && fromPublicKey(key) == *this;
}

}  // namespace p2p
