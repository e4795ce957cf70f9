// Peer IDs: the multihash of a marshalled public key (identity when the
// record is at most 42 bytes, SHA-256 otherwise).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p {

class PeerId {
 public:
  PeerId() = default;

  static PeerId fromPublicKey(const PublicKey& key);
  static Result<PeerId> fromBytes(ByteView bytes);  // must be a valid multihash
  static Result<PeerId> fromBase58(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string toBase58() const;
  bool empty() const { return bytes_.empty(); }

  // The public key embedded in an identity-multihash peer ID, if any.
  std::optional<PublicKey> extractPublicKey() const;
  bool matches(const PublicKey& key) const;

  friend bool operator==(const PeerId& a, const PeerId& b) {
    return a.head_ == b.head_ && a.bytes_ == b.bytes_;
  }
  // The order of the bytes. Most comparisons are decided by the heads, held
  // in the ID itself: peer IDs are keys of the maps every message walks, and
  // reading the bytes behind a pointer at every step of such a walk is a
  // cache miss more per step.
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    if (auto order = a.head_ <=> b.head_; order != 0) return order;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  explicit PeerId(Bytes bytes);
  // The first 16 bytes as two big-endian numbers, zeros past the end: where
  // two heads differ, the bytes differ in the same order.
  std::array<std::uint64_t, 2> head_{};
  Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(
        reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
