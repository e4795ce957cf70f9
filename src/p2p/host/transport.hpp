// Raw connections: TCP listening, TCP dialling (DNS names resolved first) and
// WebSocket dialling. Anything else, such as relay circuits, is not dialled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/deadline.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

struct RawConnection {
  StreamPtr stream;
  Multiaddr localAddr;   // empty when unknown
  Multiaddr remoteAddr;  // the peer's end as we see it
};

// What a dialable address names.
struct DialTarget {
  enum class Kind { kTcp, kWebSocket };
  enum class Family { kAny, kIpv4, kIpv6 };
  Kind kind = Kind::kTcp;
  std::string host;  // IP literal or DNS name
  bool needsLookup = false;
  Family family = Family::kAny;
  std::uint16_t port = 0;
};

// Accepts /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port> with an optional /ws;
// an error names why anything else cannot be dialled.
Result<DialTarget> parseDialTarget(const Multiaddr& address);

// Splits a trailing /p2p/<id> off an address; the peer is nullopt without one.
std::pair<Multiaddr, std::optional<PeerId>> splitPeerId(const Multiaddr& address);

// Dials `address`; `cancel` aborts the attempt (the caller's time limit).
Task<Result<RawConnection>> dialTransport(boost::asio::any_io_executor executor, Multiaddr address,
                                          std::shared_ptr<CancelSlot> cancel);

// A TCP listener on /ip4|ip6/<addr>/tcp/<port>; port 0 lets the system pick.
class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>> open(const boost::asio::any_io_executor& executor,
                                                   const Multiaddr& address);

  // The address really bound (with the chosen port).
  const Multiaddr& address() const { return address_; }
  Task<Result<RawConnection>> accept();
  void close();

  TcpListener(boost::asio::ip::tcp::acceptor acceptor, Multiaddr address);

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  Multiaddr address_;
};

// /ip4|ip6/<addr>/tcp/<port> of a TCP endpoint.
Multiaddr endpointAddress(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace p2p
