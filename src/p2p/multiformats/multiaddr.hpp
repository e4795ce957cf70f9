// Multiaddr: self-describing network addresses in text and binary form.
//
// Text form: "/name/value/name/...". An empty text or "/" alone is an error;
// trailing slashes are ignored ("/ip4/1.2.3.4/" parses), an empty component
// elsewhere ("//") is an error. "/ipfs/" is read as "/p2p/", which is always
// written. A p2p value is base58 text of a valid multihash. The empty address
// (no component) exists in binary form and prints as "".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

// Protocol codes of the multiaddr table.
namespace proto {
inline constexpr std::uint64_t kIp4 = 4;
inline constexpr std::uint64_t kTcp = 6;
inline constexpr std::uint64_t kUdp = 273;
inline constexpr std::uint64_t kDccp = 33;
inline constexpr std::uint64_t kIp6 = 41;
inline constexpr std::uint64_t kDns = 53;
inline constexpr std::uint64_t kDns4 = 54;
inline constexpr std::uint64_t kDns6 = 55;
inline constexpr std::uint64_t kDnsaddr = 56;
inline constexpr std::uint64_t kSctp = 132;
inline constexpr std::uint64_t kHttps = 443;
inline constexpr std::uint64_t kTls = 448;
inline constexpr std::uint64_t kNoise = 454;
inline constexpr std::uint64_t kQuic = 460;
inline constexpr std::uint64_t kQuicV1 = 461;
inline constexpr std::uint64_t kWs = 477;
inline constexpr std::uint64_t kWss = 478;
inline constexpr std::uint64_t kHttp = 480;
inline constexpr std::uint64_t kP2p = 421;  // "ipfs" is the old name; always written as "p2p"
inline constexpr std::uint64_t kP2pCircuit = 290;
}  // namespace proto

// Bounds for untrusted input: a DNS name holds at most 255 bytes; a peer ID
// multihash is far below 256 bytes; a whole address (even a relay circuit with
// DNS names) stays far below 1 KiB in binary form, whose text is at most 6 KiB.
inline constexpr std::size_t kMaxMultiaddrNameBytes = 255;
inline constexpr std::size_t kMaxMultiaddrP2pBytes = 256;
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;
inline constexpr std::size_t kMaxMultiaddrTextLength = 8192;

struct MultiaddrComponent {
  std::uint64_t code = 0;
  Bytes value;                    // binary value as it stands in the byte form (no length prefix)
  std::string name() const;       // "ip4", "tcp", ...; "" for an unknown code
  std::string valueText() const;  // text form of the value ("" for none or a malformed value)
};

class Multiaddr {
 public:
  Multiaddr() = default;

  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> fromBytes(ByteView bytes);  // empty bytes give the empty address
  // Error for an unknown code or a value that does not fit its protocol.
  static Result<Multiaddr> tryFromComponents(const std::vector<MultiaddrComponent>& components);
  // For components known to be valid (from components() or splitLast()); if
  // one is not, the result is the empty address.
  static Multiaddr fromComponents(const std::vector<MultiaddrComponent>& components);

  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;
  bool empty() const { return bytes_.empty(); }
  std::vector<MultiaddrComponent> components() const;

  // Text value of the first component with this protocol code, if any ("" for
  // a protocol without value).
  std::optional<std::string> valueForProtocol(std::uint64_t code) const;
  bool hasProtocol(std::uint64_t code) const;

  // {everything before the last component, the last component}.
  // Error for an empty address.
  Result<std::pair<Multiaddr, MultiaddrComponent>> splitLast() const;
  // Not held to kMaxMultiaddrBytes, which bounds only what comes from outside.
  Multiaddr encapsulate(const Multiaddr& other) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit Multiaddr(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;  // always a valid binary multiaddr
};

}  // namespace p2p
