// The TCP part that TCP and WebSocket addresses share:
// /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>, and what may follow it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p {

struct TcpTarget {
  enum class Family { kAny, kIpv4, kIpv6 };
  std::string host;  // IP literal or DNS name
  bool needsLookup = false;
  Family family = Family::kAny;
  std::uint16_t port = 0;
  // The components after /tcp/<port> (such as /ws).
  std::vector<MultiaddrComponent> rest;
};

// Parses the leading host and TCP port; an error names why the address
// does not start like that.
Result<TcpTarget> parseTcpTarget(const Multiaddr& address);

// Splits a trailing /p2p/<id> off an address; the peer is nullopt without one.
std::pair<Multiaddr, std::optional<PeerId>> splitPeerId(const Multiaddr& address);

// /ip4|ip6/<addr>/tcp/<port> of a TCP endpoint.
Multiaddr endpointAddress(const boost::asio::ip::tcp::endpoint& endpoint);

// The endpoint to bind for /ip4|ip6/<addr>/tcp/<port> (port 0: any).
Result<boost::asio::ip::tcp::endpoint> listenEndpoint(const Multiaddr& address);

}  // namespace p2p
