// Key records made on the spot with OpenSSL, for sizes and encodings the
// published vectors do not cover.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "p2p/common/bytes.hpp"

namespace p2p::test_keys {

// A libp2p key record: Type (field 1) and Data (field 2) with a short varint length.
inline Bytes record(int type, const Bytes& data) {
  Bytes out{0x08, static_cast<std::uint8_t>(type), 0x12};
  std::size_t length = data.size();
  while (length >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(length | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Bytes encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  Bytes out;
  if (encoder != nullptr && OSSL_ENCODER_to_data(encoder, &data, &length) == 1) {
    out.assign(data, data + length);
  }
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(encoder);
  return out;
}

struct Records {
  Bytes privateBare;   // PrivateKey record, Data = PKCS#1 RSAPrivateKey or SEC 1 ECPrivateKey
  Bytes privatePkcs8;  // PrivateKey record, Data = PKCS#8 PrivateKeyInfo (not libp2p's form)
  Bytes publicPkix;    // PublicKey record, Data = SubjectPublicKeyInfo
};

inline Records recordsOf(int type, EVP_PKEY* key) {
  Records records{
      record(type, encode(key, EVP_PKEY_KEYPAIR, "type-specific")),
      record(type, encode(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo")),
      record(type, encode(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo")),
  };
  EVP_PKEY_free(key);
  return records;
}

inline Records generateRsa(unsigned bits) {
  return recordsOf(0, EVP_RSA_gen(bits));
}
// curve: "P-256", "P-384", "P-521", "secp256k1", ...
inline Records generateEc(const char* curve) {
  return recordsOf(3, EVP_EC_gen(curve));
}

// A public key record with a modulus of `bits` bits (odd, top bit set; not a
// real key, but verification only needs its shape).
inline Bytes publicRecordOfSize(int bits) {
  Bytes modulus(static_cast<std::size_t>(bits / 8), 0x5a);
  modulus.front() = 0xc3;
  modulus.back() = 0x01;
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  Bytes out = record(0, encode(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(e);
  BN_free(n);
  return out;
}

}  // namespace p2p::test_keys
