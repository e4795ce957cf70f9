// Signed envelopes: a payload, its type and a signature by the enclosed
// public key over a domain string, the type and the payload. A signature made
// for one domain never verifies in another.
#pragma once

#include <cstddef>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p {

// Envelopes come from peers; real ones are a few KiB at most.
inline constexpr std::size_t kMaxEnvelopeBytes = 64 * 1024;

struct Envelope {
  PublicKey publicKey;
  Bytes payloadType;
  Bytes payload;
  Bytes signature;
};

// What is signed: the domain, the payload type and the payload, each prefixed
// by its length as an unsigned varint.
Bytes envelopeSigningBytes(std::string_view domain, ByteView payloadType, ByteView payload);

// The marshalled envelope of `payload`, signed by `key` for `domain`.
Result<Bytes> makeEnvelope(const PrivateKey& key, std::string_view domain, ByteView payloadType,
                           ByteView payload);

// Decodes an envelope and checks its signature for `domain` with the key it
// carries. Says nothing about who that key belongs to: callers check that.
Result<Envelope> openEnvelope(ByteView envelope, std::string_view domain);

// The two halves of openEnvelope, for callers that may never need what an
// envelope says and so check its signature (a public-key verification) only
// when they do. Nothing of a decoded envelope is to be trusted before.
Result<Envelope> decodeEnvelope(ByteView envelope);
Status checkEnvelopeSignature(const Envelope& envelope, std::string_view domain);

}  // namespace p2p
