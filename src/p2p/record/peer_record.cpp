/*
 * Converts peer records to and from protobuf and carries them in signed envelopes. Incoming
 * envelopes have two entry points: openSignedPeerRecord verifies the signature before it looks at
 * the content, while readSignedPeerRecord leaves that to a later check(). Both go through
 * recordOf, so the same content rules hold either way.
 */
#include "p2p/record/peer_record.hpp"

#include <algorithm>

#include "p2p/record/envelope.hpp"
#include "p2p_record.pb.h"

namespace p2p {

Bytes encodePeerRecord(const PeerRecord& record) {
  record_pb::PeerRecord message;
  const Bytes& id = record.peerId.bytes();
  message.set_peer_id(std::string(id.begin(), id.end()));
  message.set_seq(record.seq);
  for (const Multiaddr& addr : record.addrs) {
    message.add_addresses()->set_multiaddr(std::string(addr.bytes().begin(), addr.bytes().end()));
  }
  const std::string wire = message.SerializeAsString();
  return Bytes(wire.begin(), wire.end());
}

Result<PeerRecord> decodePeerRecord(ByteView payload) {
  // Tested before parsing, which also bounds the length before it is narrowed to int.
  if (payload.size() > kMaxEnvelopeBytes) return makeError("peer record too large");
  record_pb::PeerRecord message;
  if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return makeError("peer record is not a valid protobuf message");
  }
  auto peerId = PeerId::fromBytes(asBytes(message.peer_id()));
  if (!peerId) return makeError("peer record: " + peerId.message());
  PeerRecord record{std::move(*peerId), message.seq(), {}};
  for (const auto& info : message.addresses()) {
    // An empty address is dropped as well. A record whose addresses all fail still decodes, with
    // addrs empty.
    if (auto addr = Multiaddr::fromBytes(asBytes(info.multiaddr())); addr && !addr->empty()) {
      record.addrs.push_back(std::move(*addr));
    }
  }
  return record;
}

Result<Bytes> makeSignedPeerRecord(const PrivateKey& key, std::uint64_t seq,
                                   const std::vector<Multiaddr>& addrs) {
  // The ID is derived from the signing key, so the match that recordOf demands holds by
  // construction.
  const PeerRecord record{PeerId::fromPublicKey(key.publicKey()), seq, addrs};
  return makeEnvelope(key, kPeerRecordDomain, kPeerRecordPayloadType, encodePeerRecord(record));
}

namespace {

// What a peer record's envelope must hold beyond a valid signature.
Result<PeerRecord> recordOf(const Envelope& envelope) {
  // Compared before parsing, because protobuf may accept the bytes of some other message as a
  // record.
  if (!std::ranges::equal(envelope.payloadType, kPeerRecordPayloadType)) {
    return makeError("signed envelope does not hold a peer record (payload type " +
                     toHex(envelope.payloadType) + ")");
  }
  auto record = decodePeerRecord(envelope.payload);
  if (!record) return record.error();
  // A signature only proves who holds envelope.publicKey. Without this match a peer could sign
  // addresses in another peer's name.
  if (!record->peerId.matches(envelope.publicKey)) {
    return makeError("peer record names " + record->peerId.toBase58() +
                     ", not the peer whose key signed it");
  }
  return record;
}

}  // namespace

Result<UncheckedPeerRecord> readSignedPeerRecord(ByteView envelope) {
  auto decoded = decodeEnvelope(envelope);
  if (!decoded) return decoded.error();
  auto record = recordOf(*decoded);
  if (!record) return record.error();
  return UncheckedPeerRecord{std::move(*record), std::move(*decoded)};
}

Status UncheckedPeerRecord::check() const {
  return checkEnvelopeSignature(envelope, kPeerRecordDomain);
}

Result<PeerRecord> openSignedPeerRecord(ByteView envelope) {
  // The signature first: an envelope changed in transit reads as such.
  auto opened = openEnvelope(envelope, kPeerRecordDomain);
  if (!opened) return opened.error();
  return recordOf(*opened);
}

}  // namespace p2p
