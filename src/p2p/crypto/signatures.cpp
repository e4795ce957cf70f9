// Signing and verification in the formats libp2p peers expect.
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "p2p/crypto/key_material.hpp"

namespace p2p::key_material {

namespace {

constexpr std::size_t kEd25519SignatureBytes = 64;

using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>>;

// EVP wants a valid pointer even for an empty message.
const unsigned char* messagePointer(ByteView message) {
  // Static, so the pointer stays valid after the return.
  static const unsigned char empty = 0;
  return message.empty() ? &empty : message.data();
}

// Ed25519 does its own hashing, and OpenSSL refuses a digest named for it.
const EVP_MD* digestFor(KeyType type) {
  return type == KeyType::Ed25519 ? nullptr : EVP_sha256();
}

Status initContext(EVP_MD_CTX* context, KeyType type, EVP_PKEY* key, bool signing) {
  // Belongs to the digest context once set, so it is not freed here.
  EVP_PKEY_CTX* keyContext = nullptr;
  int ok = signing ? EVP_DigestSignInit(context, &keyContext, digestFor(type), nullptr, key)
                   : EVP_DigestVerifyInit(context, &keyContext, digestFor(type), nullptr, key);
  if (ok != 1) return ossl::error("signature set-up failed");
  if (type == KeyType::RSA && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
    return ossl::error("RSA padding set-up failed");
  }
  return {};
}

// Bitcoin-style verifiers (BIP 62) refuse an S in the upper half of the group
// order, so Secp256k1 signatures are normalised to the lower half.
Result<Bytes> toLowS(const Bytes& der) {
  // d2i moves the pointer it is given, hence the separate cursor.
  const unsigned char* cursor = der.data();
  EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_secp256k1));
  if (!signature || !group) return ossl::error("cannot read the ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from the signature and stay valid only until ECDSA_SIG_set0 replaces
  // them.
  ECDSA_SIG_get0(signature.get(), &r, &s);
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // The order belongs to the group, so a copy is halved. The order is odd and the shift rounds
  // down.
  ossl::BignumPtr halfOrder(BN_dup(order));
  if (!halfOrder || BN_rshift1(halfOrder.get(), halfOrder.get()) != 1) {
    return ossl::error("bignum failure");
  }
  // If s is valid, so is order - s, and one of the two lies in the lower half. With an order of 7
  // the half is 3: s = 3 is returned as it is, s = 5 becomes 2.
  if (BN_cmp(s, halfOrder.get()) <= 0) return der;
  // ECDSA_SIG_set0 frees the old r and s and takes both new ones, so r must be copied even though
  // its value stays the same.
  ossl::BignumPtr newR(BN_dup(r));
  ossl::BignumPtr newS(BN_new());
  if (!newR || !newS || BN_sub(newS.get(), order, s) != 1 ||
      ECDSA_SIG_set0(signature.get(), newR.get(), newS.get()) != 1) {
    return ossl::error("bignum failure");
  }
  newR.release();  // owned by the signature now
  newS.release();
  int length = i2d_ECDSA_SIG(signature.get(), nullptr);
  if (length <= 0) return ossl::error("cannot encode the ECDSA signature");
  Bytes out(static_cast<std::size_t>(length));
  // i2d advances the pointer as it writes, so it gets a copy of out.data().
  unsigned char* outCursor = out.data();
  if (i2d_ECDSA_SIG(signature.get(), &outCursor) != length) {
    return ossl::error("cannot encode the ECDSA signature");
  }
  return out;
}

Result<Bytes> signUnchecked(KeyType type, EVP_PKEY* key, ByteView message) {
  if (key == nullptr) return makeError("no private key");
  ossl::MdCtxPtr context(EVP_MD_CTX_new());
  if (!context) return ossl::error("out of memory");
  if (auto init = initContext(context.get(), type, key, true); !init) return init.error();
  std::size_t length = 0;
  // With no output buffer this only asks for the largest possible length; nothing is signed yet.
  if (EVP_DigestSign(context.get(), nullptr, &length, messagePointer(message), message.size()) !=
      1) {
    return ossl::error("signing failed");
  }
  Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, messagePointer(message),
                     message.size()) != 1) {
    return ossl::error("signing failed");
  }
  // A DER signature is often shorter than that maximum, since its integers vary in length; the
  // unused tail is cut off.
  signature.resize(length);
  if (type == KeyType::Secp256k1) return toLowS(signature);
  return signature;
}

}  // namespace

// The queue is cleared only after signUnchecked() has put any OpenSSL reason into its Error.
Result<Bytes> sign(KeyType type, EVP_PKEY* key, ByteView message) {
  auto signature = signUnchecked(type, key, message);
  ossl::clearErrors();
  return signature;
}

bool verify(KeyType type, EVP_PKEY* key, ByteView message, ByteView signature) {
  if (key == nullptr || signature.empty()) return false;
  // Ed25519 signatures have one exact length. For the others the key gives an upper bound, such as
  // 256 bytes for 2048-bit RSA, and anything longer is refused before a context is made.
  if (type == KeyType::Ed25519
          ? signature.size() != kEd25519SignatureBytes
          : signature.size() > static_cast<std::size_t>(EVP_PKEY_get_size(key))) {
    return false;
  }
  ossl::MdCtxPtr context(EVP_MD_CTX_new());
  bool valid = context && initContext(context.get(), type, key, false).ok() &&
               EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                messagePointer(message), message.size()) == 1;
  ossl::clearErrors();
  return valid;
}

ossl::MdCtxPtr readyVerifier(KeyType type, EVP_PKEY* key) {
  if (type != KeyType::Ed25519 || key == nullptr) return nullptr;
  ossl::MdCtxPtr context(EVP_MD_CTX_new());
  // A failed set-up gives null rather than an error; SignatureChecker then uses verify() for each
  // check.
  if (!context || !initContext(context.get(), type, key, false).ok()) context.reset();
  ossl::clearErrors();
  return context;
}

bool verifyReady(EVP_MD_CTX* context, ByteView message, ByteView signature) {
  if (context == nullptr || signature.size() != kEd25519SignatureBytes) return false;
  const bool valid = EVP_DigestVerify(context, signature.data(), signature.size(),
                                      messagePointer(message), message.size()) == 1;
  // A bad signature may leave reasons in OpenSSL's queue, which must not surface in a later error.
  ossl::clearErrors();
  return valid;
}

}  // namespace p2p::key_material
