/*
 * Converts the handshake records to and from protobuf messages. Decoding parses the bytes, insists
 * that the fields are present and copies them out. It does not judge their values: checkProposal
 * tests the nonce size and the public key, and runHandshake the signature.
 */
#include "p2p/secio/messages.hpp"

#include <limits>

#include "p2p_secio.pb.h"

namespace p2p::secio {

namespace {

Bytes serialize(const google::protobuf::MessageLite& message) {
  Bytes out(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

bool parse(google::protobuf::MessageLite& message, ByteView bytes) {
  // ParseFromArray takes an int length, and a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Protobuf keeps byte fields in std::string, so they are copied into Bytes that outlive the
// message.
Bytes copyBytes(const std::string& field) {
  return Bytes(field.begin(), field.end());
}

}  // namespace

Bytes encodePropose(const Propose& propose) {
  secio_pb::Propose message;
  message.set_rand(propose.rand.data(), propose.rand.size());
  message.set_pubkey(propose.pubkey.data(), propose.pubkey.size());
  message.set_exchanges(propose.exchanges);
  message.set_ciphers(propose.ciphers);
  message.set_hashes(propose.hashes);
  return serialize(message);
}

Result<Propose> decodePropose(ByteView bytes) {
  secio_pb::Propose message;
  if (!parse(message, bytes)) return makeError("secio: malformed Propose message");
  // This tests presence only. A field that was sent with zero length passes, and the caller has to
  // deal with it.
  if (!message.has_rand() || !message.has_pubkey() || !message.has_exchanges() ||
      !message.has_ciphers() || !message.has_hashes()) {
    return makeError("secio: Propose message lacks a field");
  }
  return Propose{copyBytes(message.rand()), copyBytes(message.pubkey()), message.exchanges(),
                 message.ciphers(), message.hashes()};
}

Bytes encodeExchange(const Exchange& exchange) {
  secio_pb::Exchange message;
  message.set_epubkey(exchange.epubkey.data(), exchange.epubkey.size());
  message.set_signature(exchange.signature.data(), exchange.signature.size());
  return serialize(message);
}

// The result is still unverified: runHandshake checks the signature over epubkey before it
// computes a secret from that point.
Result<Exchange> decodeExchange(ByteView bytes) {
  secio_pb::Exchange message;
  if (!parse(message, bytes)) return makeError("secio: malformed Exchange message");
  if (!message.has_epubkey() || !message.has_signature()) {
    return makeError("secio: Exchange message lacks a field");
  }
  return Exchange{copyBytes(message.epubkey()), copyBytes(message.signature())};
}

}  // namespace p2p::secio
