// The DHT message as a plain record, and its protobuf wire form. Peers send
// messages as unsigned-varint length-prefixed frames, one message each.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::kad {

enum class MessageType : std::int32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : std::int32_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

// A peer as a message names it; the ID and addresses are unchecked bytes.
struct PeerInfo {
  Bytes id;
  std::vector<Bytes> addrs;
  ConnectionType connection = ConnectionType::kNotConnected;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Record {
  Bytes key;
  Bytes value;
  Bytes timeReceived;  // set by the receiver, RFC 3339 text
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  MessageType type = MessageType::kPing;
  std::int32_t clusterLevelRaw = 0;  // unused, kept as read
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closerPeers;
  std::vector<PeerInfo> providerPeers;
  friend bool operator==(const Message&, const Message&) = default;
};

Bytes encodeMessage(const Message& message);
// Fails on malformed protobuf, input above kMaxMessageSize, an unknown
// message or connection type, and lists above their bounds.
Result<Message> decodeMessage(ByteView bytes);

const char* messageTypeName(MessageType type);

}  // namespace p2p::kad
