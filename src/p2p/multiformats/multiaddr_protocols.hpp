// The protocol table behind Multiaddr and the codecs of each kind of value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::multiaddr_detail {

enum class ValueKind {
  kNone,       // no value
  kIp4,        // 4 bytes
  kIp6,        // 16 bytes
  kPort,       // 2 bytes, big-endian
  kName,       // varint length + name bytes
  kMultihash,  // varint length + multihash bytes; base58 in text
};

struct Protocol {
  std::uint64_t code;
  std::string_view name;
  ValueKind kind;
};

// nullptr for an unknown protocol. "ipfs" is found as p2p.
const Protocol* protocolByCode(std::uint64_t code);
const Protocol* protocolByName(std::string_view name);

bool hasLengthPrefix(ValueKind kind);
// Byte size of a fixed-size value; 0 for kNone and the variable kinds.
std::size_t fixedSize(ValueKind kind);

// Checks a binary value (without length prefix) against its kind.
Status checkValue(const Protocol& protocol, ByteView value);
Result<Bytes> valueFromText(const Protocol& protocol, std::string_view text);
// `value` must have passed checkValue.
std::string valueToText(const Protocol& protocol, ByteView value);

}  // namespace p2p::multiaddr_detail
