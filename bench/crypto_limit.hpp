// The single-core ceiling for a secio channel: AES-256-CTR followed by
// HMAC-SHA256 over each frame's ciphertext, straight through OpenSSL.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirl::bench {

// Seals frames of `frameSize` bytes the way a secio sender does; true when
// OpenSSL accepted every call.
class SecioLikeSealer {
 public:
  SecioLikeSealer() {
    cipher_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    macCtx_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
    key_.fill(0x5a);
    iv_.fill(0x01);
    ok_ = cipher_ != nullptr && macCtx_ != nullptr &&
          EVP_EncryptInit_ex(cipher_, EVP_aes_256_ctr(), nullptr, key_.data(), iv_.data()) == 1;
  }
  ~SecioLikeSealer() {
    EVP_MAC_CTX_free(macCtx_);
    EVP_MAC_free(mac_);
    EVP_CIPHER_CTX_free(cipher_);
  }
  SecioLikeSealer(const SecioLikeSealer&) = delete;
  SecioLikeSealer& operator=(const SecioLikeSealer&) = delete;

  bool seal(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& out) {
    if (!ok_) return false;
    out.resize(plain.size() + 32);
    int written = 0;
    if (EVP_EncryptUpdate(cipher_, out.data(), &written, plain.data(),
                          static_cast<int>(plain.size())) != 1) {
      return false;
    }
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    std::size_t tagSize = 0;
    return EVP_MAC_init(macCtx_, key_.data(), key_.size(), params) == 1 &&
           EVP_MAC_update(macCtx_, out.data(), plain.size()) == 1 &&
           EVP_MAC_final(macCtx_, out.data() + plain.size(), &tagSize, 32) == 1;
  }

 private:
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* macCtx_ = nullptr;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> iv_{};
  bool ok_ = false;
};

// MB/s (10^6 bytes) of sealing `total` bytes in frames of `frameSize`; 0 on failure.
inline double cryptoLimitMBps(std::size_t total, std::size_t frameSize) {
  SecioLikeSealer sealer;
  std::vector<std::uint8_t> plain(frameSize, 0x42);
  std::vector<std::uint8_t> sealed;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < total; done += frameSize) {
    if (!sealer.seal(plain, sealed)) return 0;
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return static_cast<double>(total) / seconds.count() / 1e6;
}

}  // namespace mirl::bench
