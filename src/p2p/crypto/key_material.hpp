// The Data forms of the four libp2p key types, turned into OpenSSL keys and
// back. Every check a decoded key must pass lives here.
#pragma once

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/openssl_handles.hpp"

namespace p2p::key_material {

// RSA moduli outside these bounds are refused, as the common libp2p stacks do:
// smaller keys are forgeable, larger ones only make every verification slow.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;

struct LoadedPrivateKey {
  ossl::PkeyPtr key;
  Bytes data;        // the canonical private Data (Ed25519 always 64 bytes)
  Bytes publicData;  // the matching public Data
};

Result<ossl::PkeyPtr> loadPublic(KeyType type, ByteView data);
Result<LoadedPrivateKey> loadPrivate(KeyType type, ByteView data);
Result<LoadedPrivateKey> generateEd25519();

// Signature formats of libp2p: Ed25519 raw; RSA PKCS#1 v1.5 over SHA-256;
// Secp256k1 and ECDSA DER over SHA-256 (Secp256k1 with low S).
Result<Bytes> sign(KeyType type, EVP_PKEY* key, ByteView message);
bool verify(KeyType type, EVP_PKEY* key, ByteView message, ByteView signature);

// A verification context set up once for many checks under an Ed25519 key
// (OpenSSL's one-shot Ed25519 check leaves it as it found it); empty for the
// other key types, whose checks digest into the context.
ossl::MdCtxPtr readyVerifier(KeyType type, EVP_PKEY* key);
// A check through such a context; false for a bad signature or a failure.
bool verifyReady(EVP_MD_CTX* context, ByteView message, ByteView signature);

}  // namespace p2p::key_material
