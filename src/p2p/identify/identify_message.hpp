// The identify message as a plain record, its wire form and its exchange on
// a stream: each message is prefixed by its length as an unsigned varint; a
// sender may split one logical message into several, which are merged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kDeltaProtocolId = "/p2p/id/delta/1.0.0";
inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";

// Everything one exchange may carry, all messages together. Real messages are
// well below 4 KiB (a signed record included).
inline constexpr std::size_t kMaxExchangeBytes = 64 * 1024;
// Entries beyond these are dropped, not stored.
inline constexpr std::size_t kMaxProtocols = 512;
inline constexpr std::size_t kMaxProtocolLength = 1024;
inline constexpr std::size_t kMaxListenAddrs = 128;

struct Delta {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

struct IdentifyMessage {
  std::optional<std::string> protocolVersion;
  std::optional<std::string> agentVersion;
  std::optional<Bytes> publicKey;  // a marshalled PublicKey record
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
  std::vector<std::string> protocols;
  std::optional<Delta> delta;
  std::optional<Bytes> signedPeerRecord;  // a marshalled signed envelope
};

// One protobuf message, without length prefix.
Bytes encodeMessage(const IdentifyMessage& message);

// Decodes a whole exchange: one or more length-prefixed messages, merged; a
// single message without prefix (as some old peers sent) is accepted too.
// Addresses that do not parse and entries beyond the limits are skipped.
Result<IdentifyMessage> decodeExchange(ByteView bytes);

// Writes the message with its length prefix in one write. The caller ends
// the stream afterwards.
Task<Status> writeMessage(Stream& stream, const IdentifyMessage& message);

// Reads until the peer ends the stream (at most kMaxExchangeBytes) and
// decodes what came. The caller bounds the time it may take.
Task<Result<IdentifyMessage>> readExchange(Stream& stream);

}  // namespace p2p::identify
