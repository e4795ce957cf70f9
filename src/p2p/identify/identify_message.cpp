/*
 * Converts identify messages to and from protobuf and moves them over a stream. Writing encodes
 * the message, adds a length prefix and sends it in one write. Reading collects bytes until the
 * peer ends its side, merges the messages found in them and copies the result into an
 * IdentifyMessage. The limits on counts and lengths are applied in that last copy, so they hold
 * for what is received and not for what is encoded.
 */
#include "p2p/identify/identify_message.hpp"

#include <array>
#include <limits>

#include "p2p/net/length_delimited.hpp"
#include "p2p_identify.pb.h"

namespace p2p::identify {

namespace {

std::string asString(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Bytes fromString(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The limit counts the entries kept in `to`, so empty or overlong ones use up no place. They are
// skipped without failing the message.
void copyProtocols(const google::protobuf::RepeatedPtrField<std::string>& from,
                   std::vector<std::string>& to) {
  for (const auto& protocol : from) {
    if (to.size() >= kMaxProtocols) break;
    if (protocol.empty() || protocol.size() > kMaxProtocolLength) continue;
    to.push_back(protocol);
  }
}

IdentifyMessage fromProto(const identify_pb::Identify& proto) {
  IdentifyMessage message;
  // The has_ checks keep an absent field apart from one sent empty: the first leaves the optional
  // unset, the second sets it to an empty value.
  if (proto.has_protocolversion()) message.protocolVersion = proto.protocolversion();
  if (proto.has_agentversion()) message.agentVersion = proto.agentversion();
  if (proto.has_publickey()) message.publicKey = fromString(proto.publickey());
  for (const auto& raw : proto.listenaddrs()) {
    if (message.listenAddrs.size() >= kMaxListenAddrs) break;
    auto addr = Multiaddr::fromBytes(asBytes(raw));
    // One address that does not parse is dropped and the rest are kept.
    if (addr && !addr->empty()) message.listenAddrs.push_back(std::move(*addr));
  }
  if (proto.has_observedaddr()) {
    auto addr = Multiaddr::fromBytes(asBytes(proto.observedaddr()));
    if (addr && !addr->empty()) message.observedAddr = std::move(*addr);
  }
  copyProtocols(proto.protocols(), message.protocols);
  if (proto.has_delta()) {
    Delta delta;
    copyProtocols(proto.delta().added_protocols(), delta.added);
    copyProtocols(proto.delta().rm_protocols(), delta.removed);
    // Set even when both lists are empty, so that a delta without changes still shows as a delta.
    message.delta = std::move(delta);
  }
  if (proto.has_signedpeerrecord()) message.signedPeerRecord = fromString(proto.signedpeerrecord());
  return message;
}

// ParseFromArray clears its target, so each message is parsed on its own and then merged. Merging
// appends lists and lets a later single value replace an earlier one: messages with 3 and 2
// addresses give 5. A message that fails to parse adds nothing.
bool parseInto(identify_pb::Identify& proto, ByteView bytes) {
  identify_pb::Identify part;
  if (!part.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  proto.MergeFrom(part);
  return true;
}

// Length-prefixed messages that cover `bytes` exactly.
bool parsePrefixed(identify_pb::Identify& proto, ByteView bytes) {
  auto messages = splitDelimited(bytes);
  if (!messages) return false;
  for (const ByteView message : *messages) {
    if (!parseInto(proto, message)) return false;
  }
  return true;
}

}  // namespace

Bytes encodeMessage(const IdentifyMessage& message) {
  identify_pb::Identify proto;
  if (message.protocolVersion) proto.set_protocolversion(*message.protocolVersion);
  if (message.agentVersion) proto.set_agentversion(*message.agentVersion);
  if (message.publicKey) proto.set_publickey(asString(*message.publicKey));
  for (const auto& addr : message.listenAddrs) proto.add_listenaddrs(asString(addr.bytes()));
  if (message.observedAddr) proto.set_observedaddr(asString(message.observedAddr->bytes()));
  for (const auto& protocol : message.protocols) proto.add_protocols(protocol);
  if (message.delta) {
    auto* delta = proto.mutable_delta();
    for (const auto& protocol : message.delta->added) delta->add_added_protocols(protocol);
    for (const auto& protocol : message.delta->removed) delta->add_rm_protocols(protocol);
  }
  if (message.signedPeerRecord) proto.set_signedpeerrecord(asString(*message.signedPeerRecord));
  return fromString(proto.SerializeAsString());
}

// Tries the length-prefixed form first and falls back to reading all the bytes as one bare
// message.
Result<IdentifyMessage> decodeExchange(ByteView bytes) {
  if (bytes.empty()) return makeError("identify: no message");
  if (bytes.size() > kMaxExchangeBytes) return makeError("identify: message too large");
  identify_pb::Identify proto;
  if (parsePrefixed(proto, bytes)) return fromProto(proto);
  // The failed attempt may have merged some messages before it met a bad one, and these would mix
  // with the bare message.
  proto.Clear();
  if (parseInto(proto, bytes)) return fromProto(proto);
  return makeError("identify: malformed message");
}

Task<Status> writeMessage(Stream& stream, const IdentifyMessage& message) {
  co_return co_await stream.write(frameDelimited(encodeMessage(message)));
}

// Returns only once the peer ends its side of the stream or an error occurs; there is no time
// limit in here.
Task<Result<IdentifyMessage>> readExchange(Stream& stream) {
  Bytes received;
  std::array<std::uint8_t, 4096> chunk{};
  while (true) {
    auto n = co_await stream.readSome(chunk);
    if (!n) co_return makeError("identify: " + n.message());
    // Zero bytes mean the end of the stream. If nothing came before it, decodeExchange reports the
    // missing message.
    if (*n == 0) break;
    // Checked before the bytes are added, so the buffer never grows past the limit; exactly the
    // limit is still accepted.
    if (received.size() + *n > kMaxExchangeBytes)
      co_return makeError("identify: message too large");
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return decodeExchange(received);
}

}  // namespace p2p::identify
