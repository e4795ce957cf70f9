/*
 * Encrypts and authenticates the frames of one channel direction with OpenSSL's EVP interfaces.
 * create loads the cipher key, IV and MAC key into one pair of contexts, and sealInto and
 * openInPlace run each frame through them. Frames must be opened in the order they were sealed,
 * because the CTR keystream position carries over from one frame to the next. Sealing encrypts and
 * then authenticates the ciphertext; opening checks the MAC first and decrypts only when it
 * matches.
 */
#include "p2p/secio/frame_cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <limits>

namespace p2p::secio {

// The cipher keeps its counter; the MAC context keeps its key, so a frame
// costs no key set-up and no algorithm look-up.
struct FrameCipher::Ctx {
  // A failed allocation or fetch leaves a null here. create checks cipher and macCtx before using
  // them, and OpenSSL's free functions accept null.
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* macCtx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() {
    EVP_MAC_CTX_free(macCtx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(cipher);
  }
};

namespace {

constexpr std::size_t kLargestMac = 64;  // SHA-512

// CTR is symmetric, so one update serves both directions; in and out may be
// the same bytes.
bool ctrUpdate(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  // EVP takes int lengths; frames are far below that, but stay exact anyway.
  constexpr std::size_t kStep = std::numeric_limits<int>::max() / 2;
  for (std::size_t done = 0; done < size;) {
    std::size_t step = std::min(kStep, size - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(written) != step) {
      return false;
    }
    done += step;
  }
  return true;
}

// HMAC of data with the key set at creation; out holds the digest size.
bool macOf(EVP_MAC_CTX* ctx, ByteView data, std::span<std::uint8_t> out) {
  std::size_t written = 0;
  // A null key makes EVP_MAC_init start a new message with the key already in the context.
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
}

}  // namespace

Result<FrameCipher> FrameCipher::create(Cipher cipher, Hash hash, const StretchedKey& key) {
  // OpenSSL takes these two as bare pointers and infers their lengths from the cipher, so a short
  // buffer would be read past its end.
  if (key.cipherKey.size() != cipherKeySize(cipher) || key.iv.size() != kIvSize) {
    return makeError("secio: wrong key size for the cipher");
  }
  FrameCipher result;
  result.hash_ = hash;
  result.ctx_ = std::make_shared<Ctx>();
  const EVP_CIPHER* type = cipher == Cipher::Aes256 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
  if (result.ctx_->cipher == nullptr ||
      EVP_EncryptInit_ex(result.ctx_->cipher, type, nullptr, key.cipherKey.data(), key.iv.data()) !=
          1) {
    return makeError("secio: cannot set up the cipher");
  }
  char digest[16] = "SHA256";
  // Seven characters include the terminating zero, which is needed because a length of 0 below
  // makes OpenSSL measure the string itself.
  if (hash == Hash::Sha512) std::copy_n("SHA512", 7, digest);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  if (result.ctx_->macCtx == nullptr ||
      EVP_MAC_init(result.ctx_->macCtx, key.macKey.data(), key.macKey.size(), params) != 1) {
    return makeError("secio: cannot set up the MAC");
  }
  return result;
}

Status FrameCipher::sealInto(ByteView plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + macSize()) {
    return makeError("secio: wrong output size for a frame");
  }
  if (!ctrUpdate(ctx_->cipher, plaintext.data(), plaintext.size(), out.data())) {
    return makeError("secio: encryption failed");
  }
  // The MAC covers the ciphertext just written to out, so encryption has to come first. With 100
  // plaintext bytes and SHA-256, out has 132 bytes: ciphertext in 0 to 99, MAC in 100 to 131.
  if (!macOf(ctx_->macCtx, out.first(plaintext.size()), out.subspan(plaintext.size()))) {
    return makeError("secio: HMAC failed");
  }
  return Status{};
}

Result<std::size_t> FrameCipher::openInPlace(std::span<std::uint8_t> frame) {
  const std::size_t macBytes = macSize();
  // Without this check the unsigned subtraction below would wrap. A frame of exactly macBytes is
  // accepted and carries no plaintext.
  if (frame.size() < macBytes) return makeError("secio: frame shorter than its MAC");
  const std::size_t size = frame.size() - macBytes;
  std::array<std::uint8_t, kLargestMac> expected{};
  if (!macOf(ctx_->macCtx, frame.first(size), std::span(expected).first(macBytes))) {
    return makeError("secio: HMAC failed");
  }
  if (CRYPTO_memcmp(expected.data(), frame.data() + size, macBytes) != 0) {
    return makeError("secio: MAC verification failed");
  }
  if (!ctrUpdate(ctx_->cipher, frame.data(), size, frame.data())) {
    return makeError("secio: decryption failed");
  }
  return size;
}

Result<Bytes> FrameCipher::seal(ByteView plaintext) {
  Bytes frame(plaintext.size() + macSize());
  auto sealed = sealInto(plaintext, frame);
  if (!sealed) return sealed.error();
  return frame;
}

Result<Bytes> FrameCipher::open(ByteView frame) {
  Bytes copy(frame.begin(), frame.end());
  auto size = openInPlace(copy);
  if (!size) return size.error();
  // Drops the MAC, which is still behind the plaintext.
  copy.resize(*size);
  return copy;
}

}  // namespace p2p::secio
