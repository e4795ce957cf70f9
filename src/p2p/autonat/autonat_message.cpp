/*
 * Builds and parses the protobuf bodies of the dial request and its response; the length prefix is
 * handled by the stream code that carries them. decodeDialResponse and encodeDialResponse are
 * counterparts, so the two must agree on the type number and on which fields are optional.
 */
#include "p2p/autonat/autonat_message.hpp"

#include "p2p_autonat.pb.h"

namespace p2p::autonat {

namespace {

constexpr std::int32_t kTypeDial = 0;
constexpr std::int32_t kTypeDialResponse = 1;

}  // namespace

Bytes encodeDial(const DialRequest& request) {
  autonat_pb::Message proto;
  proto.set_type(kTypeDial);
  auto* peer = proto.mutable_dial()->mutable_peer();
  peer->set_id(toString(request.peer.bytes()));
  for (const auto& addr : request.addrs) peer->add_addrs(toString(addr.bytes()));
  return toBytes(proto.SerializeAsString());
}

Result<DialResponse> decodeDialResponse(ByteView body) {
  // Checked before parsing, which also keeps the cast to int below in range.
  if (body.size() > kMaxMessageBytes) return makeError("autonat: message too large");
  autonat_pb::Message proto;
  if (!proto.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return makeError("autonat: malformed message");
  if (!proto.has_type() || proto.type() != kTypeDialResponse)
    return makeError("autonat: expected a dial response");
  if (!proto.has_dialresponse() || !proto.dialresponse().has_status())
    return makeError("autonat: dial response without status");
  const auto& part = proto.dialresponse();
  DialResponse response;
  // Kept as a plain number: a status outside ResponseStatus still decodes, and the tracker ignores
  // it.
  response.status = part.status();
  response.statusText = part.statustext().substr(0, kMaxStatusTextLength);
  if (part.has_addr()) {
    auto addr = Multiaddr::fromBytes(asBytes(part.addr()));
    if (addr && !addr->empty()) response.addr = std::move(*addr);
  }
  return response;
}

Bytes encodeDialResponse(const DialResponse& response) {
  autonat_pb::Message proto;
  proto.set_type(kTypeDialResponse);
  auto* part = proto.mutable_dialresponse();
  part->set_status(response.status);
  // Empty optional parts are left unset, and decodeDialResponse reads them back as empty.
  if (!response.statusText.empty()) part->set_statustext(response.statusText);
  if (response.addr) part->set_addr(toString(response.addr->bytes()));
  return toBytes(proto.SerializeAsString());
}

}  // namespace p2p::autonat
