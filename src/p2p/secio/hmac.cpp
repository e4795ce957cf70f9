/*
 * Computes an HMAC in a single call to OpenSSL's EVP_Q_mac, into a buffer sized for the hash; a
 * different written length counts as failure.
 */
#include "p2p/secio/hmac.hpp"

#include <openssl/evp.h>

namespace p2p::secio {

Result<Bytes> hmacDigest(Hash hash, ByteView key, ByteView data) {
  const char* digest = hash == Hash::Sha256 ? "SHA256" : "SHA512";
  Bytes out(digestSize(hash));
  std::size_t written = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(),
                data.size(), out.data(), out.size(), &written) == nullptr ||
      written != out.size()) {
    return makeError("secio: HMAC failed");
  }
  return out;
}

}  // namespace p2p::secio
