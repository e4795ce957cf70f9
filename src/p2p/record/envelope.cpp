/*
 * Builds, decodes and checks signed envelopes. Signing and checking both go through
 * envelopeSigningBytes, so the two sides cannot drift apart. openEnvelope decodes first and then
 * verifies with the key found inside, passing on the first error.
 */
#include "p2p/record/envelope.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p_record.pb.h"

namespace p2p {

namespace {

void appendWithLength(Bytes& out, ByteView part) {
  appendVarint(out, part.size());
  out.insert(out.end(), part.begin(), part.end());
}

Bytes bytesOf(const std::string& field) {
  return Bytes(field.begin(), field.end());
}

std::string stringOf(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// The length prefixes fix where each part ends: domain "ab" with type "c" gives other bytes than
// "a" with "bc", so a signature cannot be moved between them. Changing the layout would break
// existing signatures.
Bytes envelopeSigningBytes(std::string_view domain, ByteView payloadType, ByteView payload) {
  Bytes out;
  out.reserve(domain.size() + payloadType.size() + payload.size() + 3 * kMaxVarintBytes);
  appendWithLength(out, asBytes(domain));
  appendWithLength(out, payloadType);
  appendWithLength(out, payload);
  return out;
}

Result<Bytes> makeEnvelope(const PrivateKey& key, std::string_view domain, ByteView payloadType,
                           ByteView payload) {
  auto signature = key.sign(envelopeSigningBytes(domain, payloadType, payload));
  if (!signature) return makeError("signing the envelope failed: " + signature.message());
  record_pb::Envelope message;
  const Bytes publicKey = key.publicKey().marshal();
  message.set_public_key(stringOf(publicKey));
  message.set_payload_type(stringOf(payloadType));
  message.set_payload(stringOf(payload));
  message.set_signature(stringOf(*signature));
  std::string wire;
  if (!message.SerializeToString(&wire)) return makeError("encoding the envelope failed");
  return bytesOf(wire);
}

Result<Envelope> decodeEnvelope(ByteView envelope) {
  // Refused before any parsing, which also keeps the size within the int that ParseFromArray
  // takes.
  if (envelope.size() > kMaxEnvelopeBytes) {
    return makeError("signed envelope too large: " + std::to_string(envelope.size()) +
                     " bytes, at most " + std::to_string(kMaxEnvelopeBytes));
  }
  record_pb::Envelope message;
  if (!message.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) {
    return makeError("signed envelope is not a valid protobuf message");
  }
  // An unusable key fails here, but the signature is only copied, not checked.
  auto publicKey = PublicKey::unmarshal(asBytes(message.public_key()));
  if (!publicKey)
    return makeError("signed envelope carries an invalid key: " + publicKey.message());
  return Envelope{std::move(*publicKey), bytesOf(message.payload_type()),
                  bytesOf(message.payload()), bytesOf(message.signature())};
}

Status checkEnvelopeSignature(const Envelope& envelope, std::string_view domain) {
  // The domain is not part of the envelope, so the caller must supply the one used for signing; a
  // wrong domain fails just like a bad signature.
  const Bytes signedBytes = envelopeSigningBytes(domain, envelope.payloadType, envelope.payload);
  if (!envelope.publicKey.verify(signedBytes, envelope.signature)) {
    return makeError("signed envelope signature does not verify");
  }
  return {};
}

Result<Envelope> openEnvelope(ByteView envelope, std::string_view domain) {
  auto decoded = decodeEnvelope(envelope);
  if (!decoded) return decoded.error();
  auto checked = checkEnvelopeSignature(*decoded, domain);
  if (!checked) return checked.error();
  return decoded;
}

}  // namespace p2p
