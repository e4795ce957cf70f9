/*
 * Turns libp2p key records into usable key objects and back, leaving the cryptography to
 * key_material. A record is size-checked and parsed, its Data bytes are loaded as an OpenSSL key,
 * and only then is a PublicKey or PrivateKey filled in. Copies of a key share one immutable Impl
 * through a shared_ptr. A private key carries its public half, which is loaded the same way as a
 * public key that arrives on its own.
 */
#include "p2p/crypto/keys.hpp"

#include <google/protobuf/unknown_field_set.h>

#include <string>

#include "p2p/crypto/key_material.hpp"
#include "p2p_keys.pb.h"

namespace p2p {

struct PublicKey::Impl {
  ossl::PkeyPtr key;
};

struct PrivateKey::Impl {
  ossl::PkeyPtr key;
};

namespace {

// The largest real record is an 8192-bit RSA private key of about 4.7 KiB.
constexpr std::size_t kMaxKeyRecordBytes = 16 * 1024;

struct KeyRecord {
  KeyType type;
  Bytes data;
};

// The range spans the enumerators RSA = 0 to ECDSA = 3, so a KeyType cast from some other integer
// is refused before it picks a loader.
bool isKnownKeyType(long long value) {
  return value >= 0 && value <= 3;
}

template <typename Message>
Result<KeyRecord> decodeRecord(ByteView record, const std::string& what) {
  // Checked before parsing, which also keeps the size well inside the int that the parser takes.
  if (record.size() > kMaxKeyRecordBytes) {
    return makeError(what + " record of " + std::to_string(record.size()) + " bytes is too large");
  }
  Message message;
  // The partial parse accepts a message that lacks required fields, so the checks below can say
  // which one is missing.
  if (!message.ParsePartialFromArray(record.data(), static_cast<int>(record.size()))) {
    return makeError(what + " record is not a valid protobuf message");
  }
  if (!message.has_type()) {
    // An enum value this schema does not know ends up among the unknown fields.
    const auto& unknown = message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
      const auto& field = unknown.field(i);
      // Field 1 is Type. A record with Type = 7 is reported as unsupported key type 7, while one
      // without field 1 falls through to the missing-field error.
      if (field.number() == 1 && field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
        return makeError(what + " record has an unsupported key type " +
                         std::to_string(field.varint()));
      }
    }
    return makeError(what + " record lacks the required field Type");
  }
  if (!message.has_data()) return makeError(what + " record lacks the required field Data");
  return KeyRecord{static_cast<KeyType>(message.type()),
                   Bytes(message.data().begin(), message.data().end())};
}

// Field order 1, 2 with minimal varints: peer IDs hash exactly these bytes.
template <typename Message>
Result<Bytes> encodeRecord(KeyType type, const Bytes& data) {
  Message message;
  message.set_type(static_cast<keys_pb::KeyType>(type));
  message.set_data(data.data(), data.size());
  std::string out;
  if (!message.SerializeToString(&out)) return makeError("cannot encode the key record");
  return Bytes(out.begin(), out.end());
}

}  // namespace

Result<PublicKey> PublicKey::unmarshal(ByteView record) {
  auto decoded = decodeRecord<keys_pb::PublicKey>(record, "public key");
  if (!decoded) return decoded.error();
  return fromData(decoded->type, decoded->data);
}

Result<PublicKey> PublicKey::fromData(KeyType type, ByteView data) {
  if (!isKnownKeyType(static_cast<int>(type))) return makeError("unsupported key type");
  auto key = key_material::loadPublic(type, data);
  if (!key) return key.error();
  PublicKey result;
  result.type_ = type;
  // The bytes are kept as given. Equality, marshal() and so the peer ID work on them and not on
  // the OpenSSL key.
  result.data_.assign(data.begin(), data.end());
  result.impl_ = std::make_shared<const Impl>(Impl{std::move(*key)});
  return result;
}

// An encoding failure gives empty bytes. A default-constructed key still gives a record, of type
// Ed25519 with an empty Data field.
Bytes PublicKey::marshal() const {
  auto record = encodeRecord<keys_pb::PublicKey>(type_, data_);
  return record ? std::move(*record) : Bytes{};
}

// A default-constructed key has no impl_ and refuses every signature.
bool PublicKey::verify(ByteView message, ByteView signature) const {
  return impl_ != nullptr && key_material::verify(type_, impl_->key.get(), message, signature);
}

struct SignatureChecker::Ready {
  ossl::MdCtxPtr context;
};

SignatureChecker::SignatureChecker(PublicKey key) : key_(std::move(key)) {
  if (!key_.impl_) return;
  // No context comes back for the other key types or when the set-up fails; ready_ then stays null
  // and verify() goes straight to the key.
  if (auto context = key_material::readyVerifier(key_.type_, key_.impl_->key.get())) {
    ready_ = std::make_unique<Ready>(Ready{std::move(context)});
  }
}

// Defaulted here and not in the header, because unique_ptr needs the complete Ready to delete it.
SignatureChecker::~SignatureChecker() = default;
SignatureChecker::SignatureChecker(SignatureChecker&&) noexcept = default;
SignatureChecker& SignatureChecker::operator=(SignatureChecker&&) noexcept = default;

bool SignatureChecker::verify(ByteView message, ByteView signature) {
  if (ready_ && key_material::verifyReady(ready_->context.get(), message, signature)) return true;
  // A check the set-up context refuses is made afresh: a bad signature costs
  // two checks, and a library that would not let a context serve twice
  // turns no good signature away.
  return key_.verify(message, signature);
}

// Loads publicData afresh, so publicKey_ has an OpenSSL key of its own beside the private one. The
// type is kept in publicKey_ alone, where type() reads it.
Result<PrivateKey> PrivateKey::assemble(KeyType type, Bytes data, ByteView publicData,
                                        std::shared_ptr<const Impl> impl) {
  auto pub = PublicKey::fromData(type, publicData);
  if (!pub) return pub.error();
  PrivateKey key;
  key.data_ = std::move(data);
  key.publicKey_ = std::move(*pub);
  key.impl_ = std::move(impl);
  return key;
}

Result<PrivateKey> PrivateKey::generateEd25519() {
  auto loaded = key_material::generateEd25519();
  if (!loaded) return loaded.error();
  // publicData is passed as a view into loaded, which lives until assemble() has copied it.
  return assemble(KeyType::Ed25519, std::move(loaded->data), loaded->publicData,
                  std::make_shared<const Impl>(Impl{std::move(loaded->key)}));
}

Result<PrivateKey> PrivateKey::unmarshal(ByteView record) {
  auto decoded = decodeRecord<keys_pb::PrivateKey>(record, "private key");
  if (!decoded) return decoded.error();
  auto loaded = key_material::loadPrivate(decoded->type, decoded->data);
  if (!loaded) return loaded.error();
  // Keeps the canonical Data from the loader, not the bytes that came in: a 96-byte Ed25519 form
  // is marshalled again as 64 bytes.
  return assemble(decoded->type, std::move(loaded->data), loaded->publicData,
                  std::make_shared<const Impl>(Impl{std::move(loaded->key)}));
}

Result<Bytes> PrivateKey::marshal() const {
  if (impl_ == nullptr) return makeError("no private key");
  return encodeRecord<keys_pb::PrivateKey>(type(), data_);
}

Result<Bytes> PrivateKey::sign(ByteView message) const {
  if (impl_ == nullptr) return makeError("no private key");
  return key_material::sign(type(), impl_->key.get(), message);
}

}  // namespace p2p
