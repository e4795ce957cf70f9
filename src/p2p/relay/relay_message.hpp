// Circuit relay v1 ("/libp2p/circuit/relay/0.1.0") messages as plain records
// and their wire form. Every message on a relay stream is a protobuf prefixed
// by its length as an unsigned varint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::relay {

inline constexpr std::string_view kProtocolId = "/libp2p/circuit/relay/0.1.0";

// A relay message names two peers and their addresses: real ones stay below
// 2 KiB; 64 KiB leaves room for a peer with many addresses and still bounds
// what one stream can make us buffer.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// Addresses of one peer that we keep; more are dropped, not refused.
inline constexpr std::size_t kMaxPeerAddrs = 16;

enum class MessageType : std::int32_t { kHop = 1, kStop = 2, kStatus = 3, kCanHop = 4 };

enum class StatusCode : std::int32_t {
  kSuccess = 100,
  kHopSrcAddrTooLong = 220,
  kHopDstAddrTooLong = 221,
  kHopSrcMultiaddrInvalid = 250,
  kHopDstMultiaddrInvalid = 251,
  kHopNoConnToDst = 260,
  kHopCantDialDst = 261,
  kHopCantOpenDstStream = 262,
  kHopCantSpeakRelay = 270,
  kHopCantRelayToSelf = 280,
  kHopBackoff = 290,
  kStopSrcAddrTooLong = 320,
  kStopDstAddrTooLong = 321,
  kStopSrcMultiaddrInvalid = 350,
  kStopDstMultiaddrInvalid = 351,
  kStopRelayRefused = 390,
  kMalformedMessage = 400,
};

struct RelayPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct RelayMessage {
  MessageType type = MessageType::kStatus;
  std::optional<RelayPeer> src;
  std::optional<RelayPeer> dst;
  // Any number the peer sent (it may be a code we do not know).
  std::optional<std::int32_t> code;
};

// The outcome of decoding: `failure` is the status to answer when the message
// cannot be used (kSuccess when it can), `why` says what was wrong.
struct Decoded {
  RelayMessage message;
  StatusCode failure = StatusCode::kSuccess;
  std::string why;
  bool ok() const { return failure == StatusCode::kSuccess; }
};

// One protobuf message, without length prefix.
Bytes encodeMessage(const RelayMessage& message);

// Decodes one message body. Peer IDs must be valid multihashes; an address that
// does not parse makes the message unusable with the *_MULTIADDR_INVALID code of
// its side (HOP or STOP, by the message type), one longer than a multiaddr may be
// with *_ADDR_TOO_LONG; a body that is no protobuf, lacks its type or names an
// unknown type is MALFORMED_MESSAGE.
Decoded decodeMessage(ByteView body);

// "success", "dst does not support relay", ...: for log lines.
std::string statusText(std::int32_t code);

RelayMessage statusMessage(StatusCode code);

}  // namespace p2p::relay
