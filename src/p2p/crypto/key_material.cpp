/*
 * Loads public and private keys of four types from bytes and generates Ed25519 keys, giving
 * OpenSSL key objects. loadPublic and loadPrivate choose the loader by type; RSA and ECDSA go
 * through decodeDer for strict DER, while Ed25519 and Secp256k1 use raw bytes of fixed length.
 * Each private loader makes sure that the public half belongs to the private one, by comparing,
 * testing or deriving it, and returns the key together with its private and public bytes. Helpers
 * turn OpenSSL failures into messages at once, because the two entry points clear its errors
 * before returning.
 */
#include "p2p/crypto/key_material.hpp"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace p2p::key_material {

namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kSecp256k1PrivateBytes = 32;
// One prefix byte for the parity of y plus the 32 bytes of x.
constexpr std::size_t kSecp256k1PublicBytes = 33;
constexpr const char* kSecp256k1Group = "secp256k1";
// The curves libp2p's ECDSA keys come on (P-256, P-384, P-521).
constexpr std::array<std::string_view, 3> kEcdsaGroups = {"prime256v1", "secp384r1", "secp521r1"};

using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, ossl::Deleter<OSSL_DECODER_CTX_free>>;

// The DER object must fill `der` exactly: no trailing bytes, no short length.
Status checkSingleDerObject(ByteView der, const char* what) {
  // ASN1_get_object moves the cursor past the tag and length bytes, so the distance it moved is
  // the header's size. A header of 4 bytes that announces 290 needs exactly 294 bytes of input.
  const unsigned char* cursor = der.data();
  long contentLength = 0;
  int tag = 0;
  int tagClass = 0;
  int flags =
      ASN1_get_object(&cursor, &contentLength, &tag, &tagClass, static_cast<long>(der.size()));
  // Bit 0x80 is how ASN1_get_object reports failure, which includes a length running past the end
  // of the input; surplus bytes are left for the sum below.
  if ((flags & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
    ossl::clearErrors();
    return makeError(std::string(what) + ": not a DER sequence");
  }
  auto headerLength = static_cast<std::size_t>(cursor - der.data());
  if (headerLength + static_cast<std::size_t>(contentLength) != der.size()) {
    return makeError(std::string(what) + ": DER length does not match the data");
  }
  return {};
}

// OpenSSL's key-specific decoders also take a PKCS#8 PrivateKeyInfo wrapper,
// which is not the form libp2p records carry.
bool isPkcs8PrivateKeyInfo(ByteView der) {
  const unsigned char* cursor = der.data();
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size()));
  PKCS8_PRIV_KEY_INFO_free(info);
  // For a bare key structure the parse fails as expected and leaves errors in OpenSSL's queue,
  // which would otherwise linger into later calls.
  ossl::clearErrors();
  return info != nullptr;
}

// Decodes a DER structure ("SubjectPublicKeyInfo" or "type-specific") of one key type.
Result<ossl::PkeyPtr> decodeDer(ByteView der, const char* structure, const char* keyType,
                                int selection, const char* what) {
  if (der.empty()) return makeError(std::string(what) + ": empty");
  // The outer structure is checked before any decoder runs. The PKCS#8 test applies only to key
  // pairs, since that wrapper holds private keys.
  if (auto single = checkSingleDerObject(der, what); !single) return single.error();
  if (selection == EVP_PKEY_KEYPAIR && isPkcs8PrivateKeyInfo(der)) {
    return makeError(std::string(what) + ": PKCS#8 wrapper instead of the bare key structure");
  }
  // The decoder context keeps the address of `decoded` and fills it during OSSL_DECODER_from_data,
  // so the variable has to outlive the context.
  EVP_PKEY* decoded = nullptr;
  DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", structure, keyType,
                                                      selection, nullptr, nullptr));
  if (!decoder) return ossl::error(std::string(what) + ": no decoder");
  const unsigned char* cursor = der.data();
  std::size_t remaining = der.size();
  if (OSSL_DECODER_from_data(decoder.get(), &cursor, &remaining) != 1 || decoded == nullptr) {
    EVP_PKEY_free(decoded);
    return ossl::error(std::string(what) + ": invalid DER key");
  }
  ossl::PkeyPtr key(decoded);
  if (remaining != 0) return makeError(std::string(what) + ": trailing bytes after the key");
  return key;
}

Result<std::string> groupName(EVP_PKEY* key) {
  // `length` does not count the terminator. A key whose group has no name, or a name longer than
  // the buffer holds, ends as an error.
  std::array<char, 64> name{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(),
                                     &length) != 1) {
    return ossl::error("EC key without a named curve");
  }
  return std::string(name.data(), length);
}

Status checkEcdsaGroup(EVP_PKEY* key) {
  auto group = groupName(key);
  if (!group) return group.error();
  // The names are compared as OpenSSL spells them, so P-256 has to appear as prime256v1. A
  // secp256k1 key offered as ECDSA is refused here; that curve has its own key type.
  if (std::find(kEcdsaGroups.begin(), kEcdsaGroups.end(), *group) == kEcdsaGroups.end()) {
    return makeError("ECDSA key on an unsupported curve: " + *group);
  }
  return {};
}

// Both limits are inclusive. loadRsaPrivate calls this before its trial signature, so an oversized
// key is turned away before the costly private operation.
Status checkRsaSize(EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return makeError("RSA key of " + std::to_string(bits) + " bits; allowed are " +
                     std::to_string(kMinRsaBits) + " to " + std::to_string(kMaxRsaBits));
  }
  return {};
}

// The key's SubjectPublicKeyInfo DER (named curve, uncompressed point for EC).
Result<Bytes> publicKeyInfo(EVP_PKEY* key) {
  // The first call, with a null target, only measures. The second writes through `cursor` and
  // advances it, which is why it gets a separate pointer.
  int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return ossl::error("cannot encode the public key");
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d_PUBKEY(key, &cursor) != length) return ossl::error("cannot encode the public key");
  return out;
}

// Builds a key from a named group and an encoded point; with a null `privateScalar` the result is
// public only. The builder stores references to the string, point and scalar, so they must stay
// alive until OSSL_PARAM_BLD_to_param has copied them. The caller must pass a scalar and a point
// that belong together.
Result<ossl::PkeyPtr> ecKeyFromParams(const char* group, ByteView publicPoint,
                                      const BIGNUM* privateScalar) {
  ParamBuildPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                       publicPoint.size()) != 1 ||
      (privateScalar != nullptr &&
       OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, privateScalar) != 1)) {
    return ossl::error("cannot build EC key parameters");
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  ossl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* built = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &built,
                        privateScalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    EVP_PKEY_free(built);
    return ossl::error("invalid EC key");
  }
  return ossl::PkeyPtr(built);
}

Status checkPublicPoint(EVP_PKEY* key, const char* what) {
  ossl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context || EVP_PKEY_public_check(context.get()) != 1) {
    return ossl::error(std::string(what) + ": public key is not a valid curve point");
  }
  return {};
}

// A private key whose public half does not belong to it would sign for a
// different peer ID than the one it claims.
Status checkKeyPair(EVP_PKEY* key, const char* what) {
  ossl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context || EVP_PKEY_pairwise_check(context.get()) != 1) {
    return ossl::error(std::string(what) + ": private and public parts do not match");
  }
  return {};
}

// One signature made and checked: far cheaper than OpenSSL's full RSA key
// check (primality tests), and it proves what matters, that signatures
// verify under the public key the record yields.
Status checkRsaSignsForItsModulus(EVP_PKEY* key) {
  static constexpr std::uint8_t kProbe[] = {'l', 'i', 'b', 'p', '2', 'p'};
  // `key` holds both halves: signing uses the private part and verifying the public one, so a
  // mismatch shows as a failed verification.
  auto signature = sign(KeyType::RSA, key, kProbe);
  if (!signature || !verify(KeyType::RSA, key, kProbe, *signature)) {
    return makeError("RSA private key: private and public parts do not match");
  }
  return {};
}

Result<Bytes> rawEd25519Public(EVP_PKEY* key) {
  Bytes out(kEd25519KeyBytes);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != kEd25519KeyBytes) {
    return ossl::error("cannot read the Ed25519 public key");
  }
  return out;
}

// ---- per type ----

Result<ossl::PkeyPtr> loadEd25519Public(ByteView data) {
  if (data.size() != kEd25519KeyBytes) {
    return makeError("Ed25519 public key must be 32 bytes, got " + std::to_string(data.size()));
  }
  ossl::PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!key) return ossl::error("invalid Ed25519 public key");
  return key;
}

// The seed is in bytes 0 to 31, the public key in 32 to 63 and, in the 96-byte form, a second copy
// of the public key in 64 to 95. The stored public key has to equal the one OpenSSL derives from
// the seed, or the key would sign for another identity than it states.
Result<LoadedPrivateKey> loadEd25519Private(ByteView data) {
  if (data.size() != 2 * kEd25519KeyBytes && data.size() != 3 * kEd25519KeyBytes) {
    return makeError("Ed25519 private key must be 64 or 96 bytes, got " +
                     std::to_string(data.size()));
  }
  ByteView seed = data.subspan(0, kEd25519KeyBytes);
  ByteView storedPublic = data.subspan(kEd25519KeyBytes, kEd25519KeyBytes);
  if (data.size() == 3 * kEd25519KeyBytes &&
      !std::equal(storedPublic.begin(), storedPublic.end(), data.begin() + 2 * kEd25519KeyBytes)) {
    return makeError("Ed25519 private key of 96 bytes: the two public key copies differ");
  }
  ossl::PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return ossl::error("invalid Ed25519 private key");
  auto derivedPublic = rawEd25519Public(key.get());
  if (!derivedPublic) return derivedPublic.error();
  if (!std::equal(storedPublic.begin(), storedPublic.end(), derivedPublic->begin())) {
    return makeError("Ed25519 private key: the public key does not belong to the seed");
  }
  // Both input sizes are reduced to the 64-byte form, so the returned bytes do not depend on which
  // was loaded.
  Bytes canonical(data.begin(), data.begin() + 2 * kEd25519KeyBytes);
  return LoadedPrivateKey{std::move(key), std::move(canonical), std::move(*derivedPublic)};
}

Result<ossl::PkeyPtr> loadRsaPublic(ByteView data) {
  auto key = decodeDer(data, "SubjectPublicKeyInfo", "RSA", EVP_PKEY_PUBLIC_KEY, "RSA public key");
  if (!key) return key;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return makeError("not an RSA public key");
  if (auto size = checkRsaSize(key->get()); !size) return size.error();
  return key;
}

Result<LoadedPrivateKey> loadRsaPrivate(ByteView data) {
  // "type-specific" is PKCS#1 RSAPrivateKey; PKCS#8 wrappers are refused.
  auto key = decodeDer(data, "type-specific", "RSA", EVP_PKEY_KEYPAIR, "RSA private key");
  if (!key) return key.error();
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return makeError("not an RSA private key");
  if (auto size = checkRsaSize(key->get()); !size) return size.error();
  if (auto pair = checkRsaSignsForItsModulus(key->get()); !pair) return pair.error();
  // The public bytes are encoded from the key as SubjectPublicKeyInfo, the form that loadRsaPublic
  // reads, while the private bytes are returned as given.
  auto publicData = publicKeyInfo(key->get());
  if (!publicData) return publicData.error();
  return LoadedPrivateKey{std::move(*key), Bytes(data.begin(), data.end()), std::move(*publicData)};
}

Result<ossl::PkeyPtr> loadSecp256k1Public(ByteView data) {
  // A first byte of 0x02 stands for an even y and 0x03 for an odd one. The size is tested first,
  // so data[0] is read only when it exists.
  if (data.size() != kSecp256k1PublicBytes || (data[0] != 0x02 && data[0] != 0x03)) {
    return makeError("Secp256k1 public key must be a 33-byte compressed point");
  }
  auto key = ecKeyFromParams(kSecp256k1Group, data, nullptr);
  if (!key) return key;
  if (auto point = checkPublicPoint(key->get(), "Secp256k1"); !point) return point.error();
  return key;
}

// The input holds only the scalar, so the public point is computed here and, unlike in the other
// private loaders, there is no stored half to compare.
Result<LoadedPrivateKey> loadSecp256k1Private(ByteView data) {
  if (data.size() != kSecp256k1PrivateBytes) {
    return makeError("Secp256k1 private key must be 32 bytes, got " + std::to_string(data.size()));
  }
  ossl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_secp256k1));
  ossl::BnCtxPtr bnContext(BN_CTX_new());
  ossl::BignumPtr scalar(BN_bin2bn(data.data(), static_cast<int>(data.size()), nullptr));
  if (!group || !bnContext || !scalar) return ossl::error("Secp256k1 set-up failed");
  // Valid scalars run from 1 to the group order minus 1: zero would give the point at infinity,
  // and a value at or above the order would repeat the point of a smaller one.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return makeError("Secp256k1 private key out of range");
  }
  ossl::EcPointPtr point(EC_POINT_new(group.get()));
  Bytes publicData(kSecp256k1PublicBytes);
  // With the scalar in third place, EC_POINT_mul multiplies the group's generator.
  // EC_POINT_point2oct returns the number of bytes written, so anything other than 33 is a
  // failure.
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnContext.get()) !=
          1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, publicData.data(),
                         publicData.size(), bnContext.get()) != publicData.size()) {
    return ossl::error("cannot derive the Secp256k1 public key");
  }
  auto key = ecKeyFromParams(kSecp256k1Group, publicData, scalar.get());
  if (!key) return key.error();
  return LoadedPrivateKey{std::move(*key), Bytes(data.begin(), data.end()), std::move(publicData)};
}

Result<ossl::PkeyPtr> loadEcdsaPublic(ByteView data) {
  auto key = decodeDer(data, "SubjectPublicKeyInfo", "EC", EVP_PKEY_PUBLIC_KEY, "ECDSA public key");
  if (!key) return key;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) return makeError("not an EC public key");
  if (auto group = checkEcdsaGroup(key->get()); !group) return group.error();
  if (auto point = checkPublicPoint(key->get(), "ECDSA"); !point) return point.error();
  return key;
}

Result<LoadedPrivateKey> loadEcdsaPrivate(ByteView data) {
  // "type-specific" is the SEC 1 ECPrivateKey structure.
  auto key = decodeDer(data, "type-specific", "EC", EVP_PKEY_KEYPAIR, "ECDSA private key");
  if (!key) return key.error();
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) return makeError("not an EC private key");
  if (auto group = checkEcdsaGroup(key->get()); !group) return group.error();
  if (auto pair = checkKeyPair(key->get(), "ECDSA private key"); !pair) return pair.error();
  // Encoded as SubjectPublicKeyInfo so that loadEcdsaPublic can read the result; the SEC 1 private
  // structure is a different form.
  auto publicData = publicKeyInfo(key->get());
  if (!publicData) return publicData.error();
  return LoadedPrivateKey{std::move(*key), Bytes(data.begin(), data.end()), std::move(*publicData)};
}

}  // namespace

Result<ossl::PkeyPtr> loadPublic(KeyType type, ByteView data) {
  // The switch has no default: a type number outside the enum leaves this error in place.
  Result<ossl::PkeyPtr> key = makeError("unsupported key type");
  switch (type) {
    case KeyType::RSA:
      key = loadRsaPublic(data);
      break;
    case KeyType::Ed25519:
      key = loadEd25519Public(data);
      break;
    case KeyType::Secp256k1:
      key = loadSecp256k1Public(data);
      break;
    case KeyType::ECDSA:
      key = loadEcdsaPublic(data);
      break;
  }
  // A helper that failed has already built its message, so clearing OpenSSL's errors here loses
  // nothing and later calls start without them.
  ossl::clearErrors();
  return key;
}

Result<LoadedPrivateKey> loadPrivate(KeyType type, ByteView data) {
  Result<LoadedPrivateKey> key = makeError("unsupported key type");
  switch (type) {
    case KeyType::RSA:
      key = loadRsaPrivate(data);
      break;
    case KeyType::Ed25519:
      key = loadEd25519Private(data);
      break;
    case KeyType::Secp256k1:
      key = loadSecp256k1Private(data);
      break;
    case KeyType::ECDSA:
      key = loadEcdsaPrivate(data);
      break;
  }
  ossl::clearErrors();
  return key;
}

// Yields the same 64-byte layout that loadEd25519Private reads, seed then public key, so a
// generated key can be stored and loaded again.
Result<LoadedPrivateKey> generateEd25519() {
  // OpenSSL's DRBG, seeded from the operating system's secure random source.
  ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return ossl::error("Ed25519 key generation failed");
  Bytes data(2 * kEd25519KeyBytes);
  std::size_t seedLength = kEd25519KeyBytes;
  if (EVP_PKEY_get_raw_private_key(key.get(), data.data(), &seedLength) != 1 ||
      seedLength != kEd25519KeyBytes) {
    // The buffer may already hold seed bytes, so it is wiped before the error leaves.
    OPENSSL_cleanse(data.data(), data.size());
    return ossl::error("cannot read the Ed25519 seed");
  }
  auto publicData = rawEd25519Public(key.get());
  if (!publicData) {
    OPENSSL_cleanse(data.data(), data.size());
    return publicData.error();
  }
  std::copy(publicData->begin(), publicData->end(), data.begin() + kEd25519KeyBytes);
  return LoadedPrivateKey{std::move(key), std::move(data), std::move(*publicData)};
}

}  // namespace p2p::key_material
