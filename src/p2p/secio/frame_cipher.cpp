#include "p2p/secio/frame_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

#include "p2p/secio/hmac.hpp"

namespace p2p::secio {

struct FrameCipher::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// CTR is symmetric, so one update serves both directions.
bool ctrUpdate(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  // EVP takes int lengths; frames are far below that, but stay exact anyway.
  constexpr std::size_t kStep = std::numeric_limits<int>::max() / 2;
  for (std::size_t done = 0; done < in.size();) {
    std::size_t step = std::min(kStep, in.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(step)) !=
            1 ||
        static_cast<std::size_t>(written) != step) {
      return false;
    }
    done += step;
  }
  return true;
}

}  // namespace

Result<FrameCipher> FrameCipher::create(Cipher cipher, Hash hash, const StretchedKey& key) {
  if (key.cipherKey.size() != cipherKeySize(cipher) || key.iv.size() != kIvSize) {
    return makeError("secio: wrong key size for the cipher");
  }
  FrameCipher result;
  result.hash_ = hash;
  result.macKey_ = key.macKey;
  result.ctx_ = std::make_shared<Ctx>();
  const EVP_CIPHER* type = cipher == Cipher::Aes256 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
  if (result.ctx_->ctx == nullptr || EVP_EncryptInit_ex(result.ctx_->ctx, type, nullptr,
                                                        key.cipherKey.data(), key.iv.data()) != 1) {
    return makeError("secio: cannot set up the cipher");
  }
  return result;
}

Result<Bytes> FrameCipher::seal(ByteView plaintext) {
  Bytes frame(plaintext.size());
  if (!ctrUpdate(ctx_->ctx, plaintext, frame.data())) return makeError("secio: encryption failed");
  auto mac = hmacDigest(hash_, macKey_, frame);
  if (!mac) return mac.error();
  frame.insert(frame.end(), mac->begin(), mac->end());
  return frame;
}

Result<Bytes> FrameCipher::open(ByteView frame) {
  if (frame.size() < macSize()) return makeError("secio: frame shorter than its MAC");
  ByteView ciphertext = frame.first(frame.size() - macSize());
  ByteView received = frame.last(macSize());
  auto expected = hmacDigest(hash_, macKey_, ciphertext);
  if (!expected) return expected.error();
  if (CRYPTO_memcmp(expected->data(), received.data(), received.size()) != 0) {
    return makeError("secio: MAC verification failed");
  }
  Bytes plaintext(ciphertext.size());
  if (!ctrUpdate(ctx_->ctx, ciphertext, plaintext.data())) {
    return makeError("secio: decryption failed");
  }
  return plaintext;
}

}  // namespace p2p::secio
