/*
 * Creates a one-time EC key pair through OpenSSL and derives an ECDH secret from it and the
 * remote's point. generate() exports the public point in uncompressed form, and sharedSecret()
 * accepts only that form. A remote point is imported and validated before it is combined with our
 * private key.
 */
#include "p2p/secio/ephemeral_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace p2p::secio {

// Owns the OpenSSL handle. Freeing null does nothing, so a key whose creation failed can be
// destroyed like any other.
struct EphemeralKey::Pkey {
  EVP_PKEY* pkey = nullptr;
  ~Pkey() { EVP_PKEY_free(pkey); }
};

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

const char* groupName(Curve curve) {
  switch (curve) {
    case Curve::P256:
      return "P-256";
    case Curve::P384:
      return "P-384";
    case Curve::P521:
      return "P-521";
  }
  return "P-256";
}

// Bytes in one coordinate, rounded up: 521 bits need 66 bytes, since 65 hold only 520.
std::size_t fieldSize(Curve curve) {
  switch (curve) {
    case Curve::P256:
      return 32;
    case Curve::P384:
      return 48;
    case Curve::P521:
      return 66;
  }
  return 32;
}

// Builds a public-only key; OpenSSL refuses points that are not on the curve.
std::unique_ptr<EphemeralKey::Pkey> importPoint(Curve curve, ByteView point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve),
                                       0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  auto key = std::make_unique<EphemeralKey::Pkey>();
  if (EVP_PKEY_fromdata(ctx.get(), &key->pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  // A full check of the imported point, which must pass before sharedSecret uses it with our
  // private key.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

Result<EphemeralKey> EphemeralKey::generate(Curve curve) {
  auto key = std::make_shared<Pkey>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupName(curve));
  if (key->pkey == nullptr) return makeError("secio: EC key generation failed");
  // OpenSSL 3 encodes EC public keys uncompressed unless told otherwise.
  Bytes point(1 + 2 * fieldSize(curve));
  std::size_t written = 0;
  // The point is a 0x04 marker followed by both coordinates: 1 + 2 * 32 = 65 bytes for P-256 and
  // 133 for P-521. Any other length or marker is an error, because the remote is held to the same
  // form.
  if (EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                      point.size(), &written) != 1 ||
      written != point.size() || point[0] != 0x04) {
    return makeError("secio: cannot export the ephemeral public key");
  }
  EphemeralKey result;
  result.curve_ = curve;
  result.publicPoint_ = std::move(point);
  result.key_ = std::move(key);
  return result;
}

// The length is tested before the first byte is read, so an empty point is refused without being
// indexed. A point for another curve already fails on its length.
Result<Bytes> EphemeralKey::sharedSecret(ByteView remotePoint) const {
  // Only the uncompressed form is allowed on the wire.
  if (remotePoint.size() != 1 + 2 * fieldSize(curve_) || remotePoint[0] != 0x04) {
    return makeError("secio: ephemeral public key is not an uncompressed point of the curve");
  }
  auto peer = importPoint(curve_, remotePoint);
  if (!peer) return makeError("secio: ephemeral public key is not a point of the curve");

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr));
  // The first derive call, with a null buffer, only asks for the size; the second one writes the
  // secret. The last argument of set_peer_ex makes OpenSSL validate the peer key too.
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer->pkey, 1) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0) {
    return makeError("secio: ECDH failed");
  }
  Bytes secret(size);
  // The secret must fill the whole field size, 32 bytes for P-256, with leading zeros kept. Both
  // sides need identical bytes, so a shorter result is refused.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) <= 0 || size != fieldSize(curve_)) {
    return makeError("secio: ECDH failed");
  }
  secret.resize(size);
  return secret;
}

}  // namespace p2p::secio
