/*
 * Holds the table of known protocols and converts and checks their values by kind. A lookup by
 * code or name yields a table entry, whose kind then selects the branch in the other functions.
 * Text goes through valueFromText(), which ends in checkValue(), so values from text and from
 * binary meet the same rules. valueToText() goes the other way and relies on that check having
 * been made.
 */
#include "p2p/multiformats/multiaddr_protocols.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "p2p/multiformats/base58.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p::multiaddr_detail {
namespace {

// Lookups hand out pointers to these entries, which stay valid for the whole run. A new protocol
// needs a row here; a new kind also needs a case in the functions below.
constexpr Protocol kProtocols[] = {
    {proto::kIp4, "ip4", ValueKind::kIp4},
    {proto::kTcp, "tcp", ValueKind::kPort},
    {proto::kUdp, "udp", ValueKind::kPort},
    {proto::kDccp, "dccp", ValueKind::kPort},
    {proto::kIp6, "ip6", ValueKind::kIp6},
    {proto::kDns, "dns", ValueKind::kName},
    {proto::kDns4, "dns4", ValueKind::kName},
    {proto::kDns6, "dns6", ValueKind::kName},
    {proto::kDnsaddr, "dnsaddr", ValueKind::kName},
    {proto::kSctp, "sctp", ValueKind::kPort},
    {proto::kHttps, "https", ValueKind::kNone},
    {proto::kTls, "tls", ValueKind::kNone},
    {proto::kNoise, "noise", ValueKind::kNone},
    {proto::kQuic, "quic", ValueKind::kNone},
    {proto::kQuicV1, "quic-v1", ValueKind::kNone},
    {proto::kWs, "ws", ValueKind::kNone},
    {proto::kWss, "wss", ValueKind::kNone},
    {proto::kHttp, "http", ValueKind::kNone},
    {proto::kP2p, "p2p", ValueKind::kMultihash},
    {proto::kP2pCircuit, "p2p-circuit", ValueKind::kNone},
};

// 65535 has five digits. Longer text is refused before any arithmetic, so the sum stays at 99999
// or less and cannot overflow; "00080" passes and is later written as "80".
constexpr std::size_t kMaxPortDigits = 5;

}  // namespace

const Protocol* protocolByCode(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* protocolByName(std::string_view name) {
  // The alias exists only in this lookup. The entry found is named "p2p", so "/ipfs/..." comes
  // back as "/p2p/..." in text.
  if (name == "ipfs") return protocolByCode(proto::kP2p);
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool hasLengthPrefix(ValueKind kind) {
  return kind == ValueKind::kName || kind == ValueKind::kMultihash;
}

// The 0 for variable kinds is no real size: splitComponents() replaces it with the length it reads
// from the prefix. For kNone it is the true size, and checkValue() uses it to refuse stray bytes.
std::size_t fixedSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::kIp4:
      return 4;
    case ValueKind::kIp6:
      return 16;
    case ValueKind::kPort:
      return 2;
    case ValueKind::kNone:
    case ValueKind::kName:
    case ValueKind::kMultihash:
      break;
  }
  return 0;
}

Status checkValue(const Protocol& protocol, ByteView value) {
  const std::string what = "multiaddr: " + std::string(protocol.name) + ": ";
  switch (protocol.kind) {
    case ValueKind::kNone:
    case ValueKind::kIp4:
    case ValueKind::kIp6:
    case ValueKind::kPort:
      if (value.size() != fixedSize(protocol.kind)) return makeError(what + "wrong value size");
      return {};
    case ValueKind::kName:
      if (value.empty()) return makeError(what + "empty name");
      // Counts bytes and leaves the characters alone apart from "/"; the name is not held to DNS
      // syntax.
      if (value.size() > kMaxMultiaddrNameBytes) return makeError(what + "name too long");
      // A "/" could not be told apart from the next component in text form.
      if (std::find(value.begin(), value.end(), '/') != value.end()) {
        return makeError(what + "name contains \"/\"");
      }
      return {};
    case ValueKind::kMultihash: {
      // Bounded before decoding, because decodeMultihash() copies the digest even though only its
      // verdict is used here.
      if (value.size() > kMaxMultiaddrP2pBytes) return makeError(what + "peer ID too long");
      auto hash = decodeMultihash(value);
      if (!hash) return makeError(what + hash.message());
      return {};
    }
  }
  // Reached only when kind holds a number outside the enum, as the cases above all return.
  return makeError(what + "unknown value kind");
}

// Fixed kinds are parsed strictly here, while names and multihashes are only converted and left to
// the final checkValue(). For kNone the text is ignored and the value is empty.
Result<Bytes> valueFromText(const Protocol& protocol, std::string_view text) {
  const std::string what = "multiaddr: " + std::string(protocol.name) + ": ";
  Bytes value;
  switch (protocol.kind) {
    case ValueKind::kNone:
      break;
    case ValueKind::kIp4:
    case ValueKind::kIp6: {
      const int family = protocol.kind == ValueKind::kIp4 ? AF_INET : AF_INET6;
      // The view is a slice of a longer address with no terminator of its own, and inet_pton()
      // needs one.
      const std::string zeroTerminated(text);
      // inet_pton would stop at an embedded NUL and accept what precedes it.
      if (zeroTerminated.find('\0') != std::string::npos)
        return makeError(what + "invalid address");
      // Sized for IPv6; for IPv4 only the first four bytes are filled and copied out below.
      std::array<std::uint8_t, 16> address{};
      if (inet_pton(family, zeroTerminated.c_str(), address.data()) != 1) {
        return makeError(what + "invalid address");
      }
      value.assign(address.begin(), address.begin() + fixedSize(protocol.kind));
      break;
    }
    case ValueKind::kPort: {
      if (text.empty() || text.size() > kMaxPortDigits ||
          !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return makeError(what + "invalid port");
      }
      unsigned port = 0;
      for (char c : text) port = port * 10 + static_cast<unsigned>(c - '0');
      if (port > 65535) return makeError(what + "port out of range");
      // High byte first: 4001 is 0x0FA1 and becomes 0F A1.
      value = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
      break;
    }
    case ValueKind::kName:
      value = toBytes(text);
      break;
    case ValueKind::kMultihash: {
      auto decoded = base58Decode(text);
      if (!decoded) return makeError(what + decoded.message());
      value = std::move(*decoded);
      break;
    }
  }
  // The only check that names get, and the one that proves the base58 bytes are a multihash.
  if (auto status = checkValue(protocol, value); !status) return status.error();
  return value;
}

std::string valueToText(const Protocol& protocol, ByteView value) {
  switch (protocol.kind) {
    case ValueKind::kNone:
      return {};
    case ValueKind::kIp4:
    case ValueKind::kIp6: {
      const int family = protocol.kind == ValueKind::kIp4 ? AF_INET : AF_INET6;
      // INET6_ADDRSTRLEN has room for either family and the terminator. The text is the short
      // form, so an address parsed from "0:0:0:0:0:0:0:1" prints as "::1".
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(family, value.data(), text, sizeof text) == nullptr) return {};
      return text;
    }
    case ValueKind::kPort:
      // Reads both bytes unchecked, hence the precondition. 0F A1 gives 15 * 256 + 161 = 4001.
      return std::to_string((static_cast<unsigned>(value[0]) << 8) | value[1]);
    case ValueKind::kName:
      return toString(value);
    case ValueKind::kMultihash:
      return base58Encode(value);
  }
  return {};
}

}  // namespace p2p::multiaddr_detail
