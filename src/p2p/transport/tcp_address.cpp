/*
 * Translates between multiaddrs and the host, port and endpoint values that TCP sockets need.
 * Dialling and listening go separate ways: parseTcpTarget accepts DNS names and hands back
 * whatever follows the port, while listenEndpoint wants an IP literal, since a bind needs a
 * concrete address. Both read the port through parsePort, but port 0 is refused just for dialling.
 * The functions share no state and report bad input as an error Result or an empty value.
 */
#include "p2p/transport/tcp_address.hpp"

#include <charconv>

namespace p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// from_chars takes no sign, space or prefix, and the end check refuses trailing text: "80x" stops
// at the x and fails. The value is parsed as unsigned so that 65536 is seen as too large rather
// than wrapping to 0 in the cast.
Result<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return makeError(ErrorKind::kMalformed, "bad port \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<TcpTarget> parseTcpTarget(const Multiaddr& address) {
  auto parts = address.components();
  // Each refusal carries kUnsupportedProtocol, even one caused by a bad port.
  auto refuse = [&](const std::string& why) {
    return makeError(ErrorKind::kUnsupportedProtocol,
                     "cannot dial " + address.toString() + ": " + why);
  };
  if (parts.size() < 2) return refuse("not a TCP address");
  TcpTarget target;
  switch (parts[0].code) {
    case proto::kIp4:
    case proto::kIp6:
      break;
    case proto::kDns:
    case proto::kDns4:
    case proto::kDns6:
      target.needsLookup = true;
      target.family = parts[0].code == proto::kDns4   ? TcpTarget::Family::kIpv4
                      : parts[0].code == proto::kDns6 ? TcpTarget::Family::kIpv6
                                                      : TcpTarget::Family::kAny;
      break;
    default:
      return refuse("unsupported network protocol");
  }
  target.host = parts[0].valueText();
  if (target.host.empty()) return refuse("empty host");
  if (parts[1].code != proto::kTcp) return refuse("not a TCP address");
  auto port = parsePort(parts[1].valueText());
  if (!port) return refuse(port.message());
  if (*port == 0) return refuse("port 0");
  target.port = *port;
  target.rest.assign(parts.begin() + 2, parts.end());
  return target;
}

std::pair<Multiaddr, std::optional<PeerId>> splitPeerId(const Multiaddr& address) {
  auto split = address.splitLast();
  // A last component that is not a peer ID, or whose bytes do not form one, leaves the address
  // whole.
  if (!split || split->second.code != proto::kP2p) return {address, std::nullopt};
  auto peer = PeerId::fromBytes(split->second.value);
  if (!peer) return {address, std::nullopt};
  return {split->first, std::move(*peer)};
}

Multiaddr endpointAddress(const tcp::endpoint& endpoint) {
  auto ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  std::string text = std::string(ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + "/tcp/" +
                     std::to_string(endpoint.port());
  auto parsed = Multiaddr::parse(text);
  return parsed ? *parsed : Multiaddr();
}

// Components after the port are not looked at here, so callers check the full shape of the address
// first.
Result<tcp::endpoint> listenEndpoint(const Multiaddr& address) {
  auto parts = address.components();
  if (parts.size() < 2 || (parts[0].code != proto::kIp4 && parts[0].code != proto::kIp6) ||
      parts[1].code != proto::kTcp) {
    return makeError(ErrorKind::kUnsupportedProtocol, "cannot listen on " + address.toString() +
                                                          ": only /ip4|ip6/<addr>/tcp/<port>");
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts[0].valueText(), ec);
  if (ec) {
    return makeError(ErrorKind::kMalformed,
                     "cannot listen on " + address.toString() + ": bad IP address");
  }
  auto port = parsePort(parts[1].valueText());
  if (!port)
    return makeError(ErrorKind::kMalformed,
                     "cannot listen on " + address.toString() + ": " + port.message());
  return tcp::endpoint(ip, *port);
}

}  // namespace p2p
