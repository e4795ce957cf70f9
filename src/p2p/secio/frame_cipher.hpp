// One direction of a secio channel: AES-CTR whose counter runs on across
// frames, and an HMAC over each frame's ciphertext (encrypt-then-MAC).
#pragma once

#include <cstddef>
#include <memory>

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
  // ciphertext || HMAC(ciphertext)
  Result<Bytes> seal(ByteView plaintext);
  // Checks the MAC (in constant time) before it decrypts; the cipher state
  // only advances for an authentic frame.
  Result<Bytes> open(ByteView frame);

  struct Ctx;

 private:
  FrameCipher() = default;

  Hash hash_ = Hash::Sha256;
  Bytes macKey_;
  std::shared_ptr<Ctx> ctx_;
};

}  // namespace p2p::secio
