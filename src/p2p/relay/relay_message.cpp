/*
 * Translates between RelayMessage records and the circuit relay protobuf, and turns status codes
 * into text and messages. Decoding does not stop at an error: a Decoded carries the status to send
 * back, chosen by message type and by the side that was bad. The type is therefore settled first,
 * then the source is read, then the destination, and the first failure ends the work.
 */
#include "p2p/relay/relay_message.hpp"

#include "p2p_relay.pb.h"

namespace p2p::relay {

namespace {

using Proto = relay_pb::CircuitRelay;

// A plain range test, which works because the enumerators run from 1 to 4 without a gap: 0 and 5
// are refused. A new type outside that range needs this test changed too.
bool isKnownType(std::int32_t type) {
  return type >= static_cast<std::int32_t>(MessageType::kHop) &&
         type <= static_cast<std::int32_t>(MessageType::kCanHop);
}

void toProto(const RelayPeer& peer, relay_pb::CircuitRelay_Peer& proto) {
  proto.set_id(toString(peer.id.bytes()));
  for (const auto& addr : peer.addrs) proto.add_addrs(toString(addr.bytes()));
}

// Which codes a bad address of the source or destination side gets: HOP
// requests are answered with the relay's codes, everything else with the
// destination's.
struct SideCodes {
  StatusCode tooLong;
  StatusCode invalid;
};

// For example, a bad destination in a HOP gets 221 or 251, while in a STOP it gets 321 or 351.
// STATUS and CAN_HOP messages take the STOP codes as well.
SideCodes codesFor(MessageType type, bool source) {
  if (type == MessageType::kHop) {
    return source ? SideCodes{StatusCode::kHopSrcAddrTooLong, StatusCode::kHopSrcMultiaddrInvalid}
                  : SideCodes{StatusCode::kHopDstAddrTooLong, StatusCode::kHopDstMultiaddrInvalid};
  }
  return source ? SideCodes{StatusCode::kStopSrcAddrTooLong, StatusCode::kStopSrcMultiaddrInvalid}
                : SideCodes{StatusCode::kStopDstAddrTooLong, StatusCode::kStopDstMultiaddrInvalid};
}

// Fills `out` from `proto`; on a bad peer sets the failure of `decoded`.
void readPeer(const relay_pb::CircuitRelay_Peer& proto, SideCodes codes, const char* side,
              std::optional<RelayPeer>& out, Decoded& decoded) {
  // No status code exists for a bad peer ID alone, so it shares the invalid-address code of its
  // side; only the text in `why` tells the two apart.
  auto id = PeerId::fromBytes(asBytes(proto.id()));
  if (!id) {
    decoded.failure = codes.invalid;
    decoded.why = std::string(side) + " peer ID is not a multihash";
    return;
  }
  RelayPeer peer{std::move(*id), {}};
  for (const auto& raw : proto.addrs()) {
    // Checked before parsing, so that an overlong address is reported as too long and not as
    // invalid.
    if (raw.size() > kMaxMultiaddrBytes) {
      decoded.failure = codes.tooLong;
      decoded.why = std::string(side) + " address too long";
      return;
    }
    auto addr = Multiaddr::fromBytes(asBytes(raw));
    if (!addr) {
      decoded.failure = codes.invalid;
      decoded.why = std::string(side) + " address invalid: " + addr.message();
      return;
    }
    // The cap limits what is kept, not what is checked: a valid 17th address is dropped silently,
    // but a malformed 17th still fails the whole message.
    if (peer.addrs.size() < kMaxPeerAddrs) peer.addrs.push_back(std::move(*addr));
  }
  // Assigned only once everything has passed, so a failed peer leaves `out` as it was.
  out = std::move(peer);
}

}  // namespace

// Absent optionals are left unset on the wire, so decodeMessage finds them absent again.
Bytes encodeMessage(const RelayMessage& message) {
  Proto proto;
  proto.set_type(static_cast<std::int32_t>(message.type));
  if (message.src) toProto(*message.src, *proto.mutable_srcpeer());
  if (message.dst) toProto(*message.dst, *proto.mutable_dstpeer());
  if (message.code) proto.set_code(*message.code);
  return toBytes(proto.SerializeAsString());
}

Decoded decodeMessage(ByteView body) {
  Decoded decoded;
  auto malformed = [&](std::string why) {
    decoded.failure = StatusCode::kMalformedMessage;
    decoded.why = std::move(why);
    return decoded;
  };
  // This bound, 65536 bytes, also keeps the cast to int below from overflowing.
  if (body.size() > kMaxMessageBytes) return malformed("message too large");
  Proto proto;
  if (!proto.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return malformed("not a relay message");
  if (!proto.has_type()) return malformed("message without type");
  if (!isKnownType(proto.type())) return malformed("unknown type " + std::to_string(proto.type()));
  // The cast relies on isKnownType having passed just above.
  decoded.message.type = static_cast<MessageType>(proto.type());
  if (proto.has_code()) decoded.message.code = proto.code();
  if (proto.has_srcpeer()) {
    readPeer(proto.srcpeer(), codesFor(decoded.message.type, true), "source", decoded.message.src,
             decoded);
    // Without this return a bad destination would overwrite the failure already recorded for the
    // source.
    if (!decoded.ok()) return decoded;
  }
  if (proto.has_dstpeer()) {
    readPeer(proto.dstpeer(), codesFor(decoded.message.type, false), "destination",
             decoded.message.dst, decoded);
  }
  return decoded;
}

std::string statusText(std::int32_t code) {
  // Casting an unlisted number is well defined because the enum has a fixed underlying type. It
  // matches no case and falls through to the numeric text, so 123 gives "status 123".
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::kSuccess:
      return "success";
    case StatusCode::kHopSrcAddrTooLong:
    case StatusCode::kStopSrcAddrTooLong:
      return "src address too long";
    case StatusCode::kHopDstAddrTooLong:
    case StatusCode::kStopDstAddrTooLong:
      return "dst address too long";
    case StatusCode::kHopSrcMultiaddrInvalid:
    case StatusCode::kStopSrcMultiaddrInvalid:
      return "failed to parse src addr";
    case StatusCode::kHopDstMultiaddrInvalid:
    case StatusCode::kStopDstMultiaddrInvalid:
      return "failed to parse dst addr";
    case StatusCode::kHopNoConnToDst:
      return "relay has no connection to dst";
    case StatusCode::kHopCantDialDst:
      return "relay could not dial dst";
    case StatusCode::kHopCantOpenDstStream:
      return "relay could not open a stream to dst";
    case StatusCode::kHopCantSpeakRelay:
      return "dst does not support relay";
    case StatusCode::kHopCantRelayToSelf:
      return "can't relay to itself";
    case StatusCode::kHopBackoff:
      return "temporary backoff";
    case StatusCode::kStopRelayRefused:
      return "connection refused by stop endpoint";
    case StatusCode::kMalformedMessage:
      return "malformed message";
  }
  return "status " + std::to_string(code);
}

RelayMessage statusMessage(StatusCode code) {
  RelayMessage message;
  message.type = MessageType::kStatus;
  message.code = static_cast<std::int32_t>(code);
  return message;
}

}  // namespace p2p::relay
