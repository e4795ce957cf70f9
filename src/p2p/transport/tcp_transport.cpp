/*
 * Dials and accepts plain TCP connections and wraps each socket as a RawConnection. A dial parses
 * the address, then connectTcp resolves the name if there is one and connects; listening goes
 * through openAcceptor to a TcpListener whose accept wraps each socket in the same way.
 * connectTcp, openAcceptor and acceptSocket stop at the bare socket or acceptor, so that other
 * transports can layer their own protocol on top. Failures travel back as error Results, with
 * system errors captured in an error_code instead of thrown.
 */
#include "p2p/transport/tcp_transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/net/tcp_stream.hpp"

namespace p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Exactly two components: a DNS name cannot be bound, and a longer address such as one ending in
// /ws belongs to another transport.
bool isPlainTcp(const Multiaddr& address) {
  auto parts = address.components();
  return parts.size() == 2 && (parts[0].code == proto::kIp4 || parts[0].code == proto::kIp6) &&
         parts[1].code == proto::kTcp;
}

// Both addresses must be read before the socket is moved into the TcpStream. The error_code
// overloads keep a connection that has already dropped from throwing here. Nagle's delay is turned
// off so that small writes go out at once.
RawConnection rawFromSocket(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  RawConnection raw;
  raw.localAddr = endpointAddress(socket.local_endpoint(ec));
  raw.remoteAddr = endpointAddress(socket.remote_endpoint(ec));
  raw.stream = std::make_shared<TcpStream>(std::move(socket));
  return raw;
}

Error cancelledError() {
  return makeError(ErrorKind::kCancelled, "dial cancelled");
}

}  // namespace

// Anything after the port, such as /ws, makes the address one for another transport.
bool TcpTransport::canDial(const Multiaddr& address) const {
  auto target = parseTcpTarget(address);
  return target && target->rest.empty();
}

bool TcpTransport::canListen(const Multiaddr& address) const {
  return isPlainTcp(address);
}

Task<Result<RawConnection>> TcpTransport::dial(Multiaddr address, CancelSlotPtr cancel) {
  auto target = parseTcpTarget(address);
  if (!target) co_return target.error();
  // Repeats the test of canDial, because dial may be called without it and would otherwise speak
  // bare TCP to an endpoint that expects another protocol.
  if (!target->rest.empty()) {
    co_return makeError(ErrorKind::kUnsupportedProtocol,
                        "cannot dial " + address.toString() + ": not a TCP address");
  }
  auto socket = co_await connectTcp(executor_, std::move(*target), std::move(cancel));
  if (!socket) co_return socket.error();
  co_return rawFromSocket(std::move(*socket));
}

Result<std::unique_ptr<Listener>> TcpTransport::listen(const Multiaddr& address) {
  if (!isPlainTcp(address)) {
    return makeError(ErrorKind::kUnsupportedProtocol, "cannot listen on " + address.toString() +
                                                          ": only /ip4|ip6/<addr>/tcp/<port>");
  }
  auto acceptor = openAcceptor(executor_, address);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  // Asks the acceptor for its address instead of reusing the requested one: after binding to port
  // 0 this holds the port the system chose.
  auto bound = endpointAddress(acceptor->local_endpoint(ec));
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(*acceptor), bound));
}

TransportFactory tcpTransport() {
  return [](const TransportContext& context) -> TransportPtr {
    return std::make_shared<TcpTransport>(context.executor);
  };
}

// Runs in two cancellable steps, lookup and connect. The cancel slot is dereferenced on both
// paths, so it must not be null.
Task<Result<tcp::socket>> connectTcp(asio::any_io_executor executor, TcpTarget target,
                                     CancelSlotPtr cancel) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (target.needsLookup) {
    tcp::resolver resolver(executor);
    // The handler refers to the local resolver. Being declared after it, the scope is destroyed
    // first, so the handler is gone before the resolver is.
    CancelSlot::Scope scope(*cancel, [&resolver] { resolver.cancel(); });
    // (co_await inside ?: is miscompiled by g++ 12; hence the branches)
    const std::string service = std::to_string(target.port);
    tcp::resolver::results_type found;
    if (target.family == TcpTarget::Family::kAny) {
      found = co_await resolver.async_resolve(target.host, service,
                                              asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto protocol = target.family == TcpTarget::Family::kIpv6 ? tcp::v6() : tcp::v4();
      found = co_await resolver.async_resolve(protocol, target.host, service,
                                              asio::redirect_error(asio::use_awaitable, ec));
    }
    // Checked before ec, since a cancelled lookup also sets ec and would otherwise be reported as
    // a failed resolve instead of kCancelled.
    if (cancel->cancelled()) co_return cancelledError();
    if (ec) co_return makeError("cannot resolve " + target.host + ": " + ec.message());
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return makeError("cannot resolve " + target.host + ": no address");
  } else {
    auto ip = asio::ip::make_address(target.host, ec);
    if (ec) co_return makeError(ErrorKind::kMalformed, "bad IP address " + target.host);
    endpoints.emplace_back(ip, target.port);
  }
  tcp::socket socket(executor);
  {
    // Closing the socket makes the pending connect complete with an error. The block ends the
    // scope before the socket is moved out to the caller, so a later cancel no longer reaches it.
    CancelSlot::Scope scope(*cancel, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    // Tries the endpoints in order until one connects; ec then tells the outcome of the whole
    // sequence.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (cancel->cancelled()) co_return cancelledError();
  if (ec) co_return makeError("cannot connect to " + target.host + ": " + ec.message());
  co_return std::move(socket);
}

Result<tcp::acceptor> openAcceptor(const asio::any_io_executor& executor,
                                   const Multiaddr& address) {
  auto endpoint = listenEndpoint(address);
  if (!endpoint) return endpoint.error();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Must come before bind to have an effect. It lets a restarted listener take its port again
  // while old connections still linger in TIME_WAIT. Each step runs only if the ones before it
  // succeeded, so ec keeps the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError("cannot listen on " + address.toString() + ": " + ec.message());
  return acceptor;
}

TcpListener::TcpListener(tcp::acceptor acceptor, Multiaddr address)
    : acceptor_(std::move(acceptor)), address_(std::move(address)) {}

// Closing the acceptor ends a pending accept with an error, which is how a waiting caller learns
// of close().
Task<Result<tcp::socket>> TcpListener::acceptSocket() {
  boost::system::error_code ec;
  tcp::socket socket =
      co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("accept on " + address_.toString() + ": " + ec.message());
  co_return std::move(socket);
}

Task<Result<RawConnection>> TcpListener::accept() {
  auto socket = co_await acceptSocket();
  if (!socket) co_return socket.error();
  co_return rawFromSocket(std::move(*socket));
}

void TcpListener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace p2p
