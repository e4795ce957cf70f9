/*
 * Converts between the plain Message and the generated protobuf class, which stays private to
 * these functions. Encoding copies field by field and does not check sizes or ranges. Decoding
 * checks the total size first, then parses, then checks the message type and both peer lists, and
 * the first violation rejects the whole message. Peer IDs and addresses pass through as raw bytes,
 * so callers must still validate them.
 */
#include "p2p/kad/message.hpp"

#include <string>

#include "p2p/kad/kad_config.hpp"
#include "p2p_kad.pb.h"

namespace p2p::kad {

namespace {

namespace wire = ::p2p_kad;

// The string is only a byte container here: the iterator range keeps zero bytes, which a C-string
// copy would cut at.
std::string asText(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}
Bytes fromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

void toWire(const PeerInfo& from, wire::Message::Peer& to) {
  to.set_id(asText(from.id));
  for (const auto& addr : from.addrs) to.add_addrs(asText(addr));
  to.set_connection(static_cast<std::int32_t>(from.connection));
}

Result<std::vector<PeerInfo>> peersFromWire(
    const google::protobuf::RepeatedPtrField<wire::Message::Peer>& peers) {
  // The bounds are checked before anything is copied, and they are inclusive: 200 peers pass, 201
  // fail.
  if (static_cast<std::size_t>(peers.size()) > kMaxPeersPerList) {
    return makeError("DHT message lists more than " + std::to_string(kMaxPeersPerList) + " peers");
  }
  std::vector<PeerInfo> out;
  out.reserve(static_cast<std::size_t>(peers.size()));
  for (const auto& peer : peers) {
    if (static_cast<std::size_t>(peer.addrs_size()) > kMaxAddressesPerPeerInMessage) {
      return makeError("DHT message gives a peer too many addresses");
    }
    const std::int32_t connection = peer.connection();
    // The wire field is a plain integer, so the range is checked before the cast to the enum: 0 to
    // 3 pass, 4 is refused. This relies on kCannotConnect staying the highest value and on the
    // values having no gaps.
    if (connection < 0 || connection > static_cast<std::int32_t>(ConnectionType::kCannotConnect)) {
      return makeError("DHT message has an unknown connection type");
    }
    PeerInfo info;
    info.id = fromText(peer.id());
    for (const auto& addr : peer.addrs()) info.addrs.push_back(fromText(addr));
    info.connection = static_cast<ConnectionType>(connection);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Bytes encodeMessage(const Message& message) {
  wire::Message out;
  out.set_type(static_cast<std::int32_t>(message.type));
  // Zero and the empty key are left off the wire; the type is written even when it is 0.
  if (message.clusterLevelRaw != 0) out.set_clusterlevelraw(message.clusterLevelRaw);
  if (!message.key.empty()) out.set_key(asText(message.key));
  if (message.record) {
    auto* record = out.mutable_record();
    record->set_key(asText(message.record->key));
    record->set_value(asText(message.record->value));
    if (!message.record->timeReceived.empty()) {
      record->set_timereceived(asText(message.record->timeReceived));
    }
  }
  for (const auto& peer : message.closerPeers) toWire(peer, *out.add_closerpeers());
  for (const auto& peer : message.providerPeers) toWire(peer, *out.add_providerpeers());
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so `out`
  // must not change between the two calls, and the buffer is exactly as long as what gets written.
  Bytes bytes(out.ByteSizeLong());
  if (!bytes.empty()) out.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

Result<Message> decodeMessage(ByteView bytes) {
  // Checked before parsing, which also keeps the size well inside the int that ParseFromArray
  // takes.
  if (bytes.size() > kMaxMessageSize) return makeError("DHT message larger than 4 MiB");
  wire::Message in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return makeError("malformed DHT message");
  }
  if (in.type() < 0 || in.type() > static_cast<std::int32_t>(MessageType::kPing)) {
    return makeError("DHT message of unknown type " + std::to_string(in.type()));
  }
  Message message;
  message.type = static_cast<MessageType>(in.type());
  message.clusterLevelRaw = in.clusterlevelraw();
  message.key = fromText(in.key());
  // Presence is tested explicitly, so a record that was sent with empty fields stays distinct from
  // no record.
  if (in.has_record()) {
    message.record = Record{fromText(in.record().key()), fromText(in.record().value()),
                            fromText(in.record().timereceived())};
  }
  auto closer = peersFromWire(in.closerpeers());
  if (!closer) return closer.error();
  message.closerPeers = std::move(*closer);
  auto providers = peersFromWire(in.providerpeers());
  if (!providers) return providers.error();
  message.providerPeers = std::move(*providers);
  return message;
}

const char* messageTypeName(MessageType type) {
  switch (type) {
    case MessageType::kPutValue:
      return "PUT_VALUE";
    case MessageType::kGetValue:
      return "GET_VALUE";
    case MessageType::kAddProvider:
      return "ADD_PROVIDER";
    case MessageType::kGetProviders:
      return "GET_PROVIDERS";
    case MessageType::kFindNode:
      return "FIND_NODE";
    case MessageType::kPing:
      return "PING";
  }
  // Reached only by a value outside the enum, such as one cast from an integer; decodeMessage
  // refuses those.
  return "unknown";
}

}  // namespace p2p::kad
