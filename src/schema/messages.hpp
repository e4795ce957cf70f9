// In-memory records of the network messages (schema chat.proto, package main).
// Plain records with presence: an absent field and a present empty one differ,
// and every record keeps the raw bytes of fields it did not recognise so that
// re-encoding loses nothing. Every member has an initialiser, so designated
// initialisers may leave fields out (absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "p2p/common/bytes.hpp"

namespace mirl {

// Kind of a Request. The enum has a fixed underlying type so that a received
// number outside the six kinds is held as it is (and then ignored by the
// dispatcher) instead of being lost.
enum Request_Type : std::int32_t {
  SEND_MESSAGE = 0,
  UPDATE_PEER = 1,
  REQUEST_APP_NODE = 2,
  RESPONSE_APP_NODE = 3,
  DISCOVER_NODE = 4,
  DISCOVER_NODE_RESPONSE = 5,
};

// Byte-string fields hold bytes, not necessarily UTF-8 text.
struct SendMessage {
  std::optional<std::string> data{};      // 1, required: the chat line as typed
  std::optional<std::int64_t> created{};  // 2, required: Unix time in seconds
  std::optional<std::string> id{};        // 3, required: 10 random bytes
  p2p::Bytes unknownFields{};

  bool operator==(const SendMessage&) const = default;
};

struct UpdatePeer {
  std::optional<std::string> userHandle{};  // 1, optional: the new nickname
  p2p::Bytes unknownFields{};

  bool operator==(const UpdatePeer&) const = default;
};

struct RequestAppNode {
  std::optional<std::string> appId{};  // 1, required: the app identifier file's bytes
  p2p::Bytes unknownFields{};

  bool operator==(const RequestAppNode&) const = default;
};

struct ResponseAppNode {
  std::optional<std::string> appId{};             // 1, required: as in the request
  std::optional<std::string> iP{};                // 2, required: responder's IPv4 text
  std::optional<std::string> sessionTimestamp{};  // 3, required: decimal, empty on failure
  p2p::Bytes unknownFields{};

  bool operator==(const ResponseAppNode&) const = default;
};

// Body of both discover kinds. Declared id first, but iP has number 1.
struct NodeInfo {
  std::optional<std::string> id{};    // 2, required: base58 peer ID text
  std::optional<std::string> iP{};    // 1, required: IPv4 text
  std::optional<std::string> port{};  // 3, required: TCP port as decimal text
  p2p::Bytes unknownFields{};

  bool operator==(const NodeInfo&) const = default;
};

// The envelope of every topic message: a kind and (normally) its one body.
struct Request {
  using Type = Request_Type;

  std::optional<Request_Type> type{};                // 1, required
  std::optional<SendMessage> sendMessage{};          // 2
  std::optional<UpdatePeer> updatePeer{};            // 3
  std::optional<RequestAppNode> requestAppNode{};    // 4
  std::optional<ResponseAppNode> responseAppNode{};  // 5
  std::optional<NodeInfo> discoverNode{};            // 6
  std::optional<NodeInfo> discoverNodeResponse{};    // 7
  p2p::Bytes unknownFields{};

  bool operator==(const Request&) const = default;
};

}  // namespace mirl
