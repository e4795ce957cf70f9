// One direction of a secio channel: AES-CTR whose counter runs on across
// frames, and an HMAC over each frame's ciphertext (encrypt-then-MAC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/secio/algorithms.hpp"
#include "p2p/secio/key_stretcher.hpp"

namespace p2p::secio {

class FrameCipher {
 public:
  static Result<FrameCipher> create(Cipher cipher, Hash hash, const StretchedKey& key);

  // The counter state is not to be shared.
  FrameCipher(FrameCipher&&) = default;
  FrameCipher& operator=(FrameCipher&&) = default;
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  std::size_t macSize() const { return digestSize(hash_); }

  // Writes ciphertext || HMAC(ciphertext) to `out`, which must hold exactly
  // plaintext.size() + macSize() bytes. The plaintext may be out's own first
  // bytes (in place) or lie elsewhere, but must not overlap it otherwise.
  Status sealInto(ByteView plaintext, std::span<std::uint8_t> out);
  // Checks the MAC at the end of `frame` (in constant time), then decrypts
  // the ciphertext in place; returns the plaintext size. The cipher state
  // only advances for an authentic frame.
  Result<std::size_t> openInPlace(std::span<std::uint8_t> frame);

  // Copying forms of the two above.
  Result<Bytes> seal(ByteView plaintext);
  Result<Bytes> open(ByteView frame);

  struct Ctx;

 private:
  FrameCipher() = default;

  Hash hash_ = Hash::Sha256;
  std::shared_ptr<Ctx> ctx_;
};

}  // namespace p2p::secio
