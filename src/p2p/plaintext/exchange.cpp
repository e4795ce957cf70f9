/*
 * Builds and checks the protobuf message that pairs a peer ID with a public key. Encoding derives
 * the ID from the key; decoding derives it again and accepts the message only when both agree.
 */
#include "p2p/plaintext/exchange.hpp"

#include "p2p_plaintext.pb.h"

namespace p2p::plaintext {

// Takes both fields as they are, so it can also build messages that decodeExchange refuses.
Bytes encodeRawExchange(ByteView id, ByteView keyRecord) {
  plaintext_pb::Exchange proto;
  proto.set_id(toString(id));
  proto.set_pubkey(toString(keyRecord));
  return toBytes(proto.SerializeAsString());
}

Bytes encodeExchange(const PublicKey& key) {
  return encodeRawExchange(PeerId::fromPublicKey(key).bytes(), key.marshal());
}

Result<Exchange> decodeExchange(ByteView body) {
  auto malformed = [](const std::string& why) {
    return makeError(ErrorKind::kMalformed, "plaintext: " + why);
  };
  // Comes before parsing, which also keeps the size within the range of the int cast below.
  if (body.size() > kMaxExchangeBytes) return malformed("exchange message too large");
  plaintext_pb::Exchange proto;
  if (!proto.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return malformed("malformed exchange message");
  if (!proto.has_id() || proto.id().empty()) return malformed("exchange without peer ID");
  if (!proto.has_pubkey() || proto.pubkey().empty()) return malformed("exchange without key");
  auto key = PublicKey::unmarshal(asBytes(proto.pubkey()));
  if (!key) return malformed("bad public key: " + key.message());
  auto peer = PeerId::fromBytes(asBytes(proto.id()));
  if (!peer) return malformed("bad peer ID: " + peer.message());
  // The ID and the key can each be well formed and still not belong together, so the ID is
  // recomputed.
  if (*peer != PeerId::fromPublicKey(*key)) {
    return malformed("peer ID " + peer->toBase58() + " is not the ID of the key sent");
  }
  return Exchange{std::move(*peer), std::move(*key)};
}

}  // namespace p2p::plaintext
