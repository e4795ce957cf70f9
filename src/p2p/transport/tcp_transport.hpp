// TCP: dials /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port> (names resolved
// first) and listens on /ip4|ip6/<addr>/tcp/<port>.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "p2p/transport/tcp_address.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::string_view name() const override { return "tcp"; }
  bool canDial(const Multiaddr& address) const override;
  bool canListen(const Multiaddr& address) const override;
  Task<Result<RawConnection>> dial(Multiaddr address, CancelSlotPtr cancel) override;
  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override;

 private:
  boost::asio::any_io_executor executor_;
};

TransportFactory tcpTransport();

// A connected socket to `target`'s host and port, for TCP and the transports
// built on it. `cancel` closes whatever step is under way.
Task<Result<boost::asio::ip::tcp::socket>> connectTcp(boost::asio::any_io_executor executor,
                                                      TcpTarget target, CancelSlotPtr cancel);

// A bound, listening acceptor on /ip4|ip6/<addr>/tcp/<port>.
Result<boost::asio::ip::tcp::acceptor> openAcceptor(const boost::asio::any_io_executor& executor,
                                                    const Multiaddr& address);

class TcpListener final : public Listener {
 public:
  TcpListener(boost::asio::ip::tcp::acceptor acceptor, Multiaddr address);

  const Multiaddr& address() const override { return address_; }
  Task<Result<RawConnection>> accept() override;
  void close() override;

  // The next accepted socket, for transports built on TCP.
  Task<Result<boost::asio::ip::tcp::socket>> acceptSocket();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  Multiaddr address_;
};

}  // namespace p2p
