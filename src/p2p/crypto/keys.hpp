// libp2p keys: the PublicKey / PrivateKey protobuf records and signatures for
// RSA, Ed25519, Secp256k1 and ECDSA, all through OpenSSL 3.
#pragma once

#include <memory>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

class PublicKey {
 public:
  // Decodes a libp2p PublicKey record: { required KeyType Type = 1; required bytes Data = 2; }.
  static Result<PublicKey> unmarshal(ByteView record);
  // Builds from the key type and its Data bytes (the form the record carries).
  static Result<PublicKey> fromData(KeyType type, ByteView data);

  Bytes marshal() const;  // the PublicKey record
  KeyType type() const { return type_; }
  const Bytes& data() const { return data_; }
  bool verify(ByteView message, ByteView signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.type_ == b.type_ && a.data_ == b.data_;
  }

  struct Impl;  // OpenSSL key, shared by copies

 private:
  friend class SignatureChecker;
  KeyType type_ = KeyType::Ed25519;
  Bytes data_;
  std::shared_ptr<const Impl> impl_;
};

// Checks many signatures under one key, faster than PublicKey::verify for an
// Ed25519 key: its verification context is set up once (in a join storm that
// set-up was a quarter of each check). Not for use from two threads at once.
class SignatureChecker {
 public:
  explicit SignatureChecker(PublicKey key);
  ~SignatureChecker();
  SignatureChecker(SignatureChecker&&) noexcept;
  SignatureChecker& operator=(SignatureChecker&&) noexcept;

  bool verify(ByteView message, ByteView signature);

 private:
  struct Ready;
  PublicKey key_;
  std::unique_ptr<Ready> ready_;
};

class PrivateKey {
 public:
  static Result<PrivateKey> generateEd25519();
  // Decodes a libp2p PrivateKey record (any of the four types; Ed25519 Data of
  // 64 bytes or the older 96-byte form whose last 32 bytes repeat the public key).
  static Result<PrivateKey> unmarshal(ByteView record);

  Result<Bytes> marshal() const;  // the PrivateKey record
  Result<Bytes> sign(ByteView message) const;
  KeyType type() const { return publicKey_.type(); }
  const PublicKey& publicKey() const { return publicKey_; }

  struct Impl;

 private:
  static Result<PrivateKey> assemble(KeyType type, Bytes data, ByteView publicData,
                                     std::shared_ptr<const Impl> impl);

  Bytes data_;
  PublicKey publicKey_;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace p2p
