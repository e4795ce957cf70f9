/*
 * Opens raw connections and describes their ends as multiaddresses. A dial first parses its
 * address into a DialTarget, then goes to the WebSocket client or to plain TCP, which looks up
 * names, connects and wraps the socket in a TcpStream. A TCP listener is bound and listening
 * before its object exists, and then hands out one connection per accept(). Both TCP paths read
 * the local and remote address from the connected socket. Failures travel as Result errors, and a
 * dial is aborted through the cancel slot it shares with its caller.
 */
#include "p2p/host/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "p2p/host/websocket_dial.hpp"
#include "p2p/net/tcp_stream.hpp"

namespace p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The whole text must be one decimal number: "80x" stops at the x and is refused, "65536" is read
// but is out of range, and empty text is an error of from_chars. Port 0 passes, because listening
// allows it; parseDialTarget refuses it for dialling.
Result<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return makeError("bad port \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

Result<tcp::endpoint> listenEndpoint(const Multiaddr& address) {
  auto parts = address.components();
  // Exactly two components, so a /ws or /p2p suffix is refused here, and so is a DNS name: binding
  // needs an IP literal.
  if (parts.size() != 2 || (parts[0].code != proto::kIp4 && parts[0].code != proto::kIp6) ||
      parts[1].code != proto::kTcp) {
    return makeError("cannot listen on " + address.toString() +
                     ": only /ip4|ip6/<addr>/tcp/<port>");
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts[0].valueText(), ec);
  if (ec) return makeError("cannot listen on " + address.toString() + ": bad IP address");
  auto port = parsePort(parts[1].valueText());
  if (!port) return makeError("cannot listen on " + address.toString() + ": " + port.message());
  return tcp::endpoint(ip, *port);
}

Task<Result<RawConnection>> dialTcp(asio::any_io_executor executor, DialTarget target,
                                    std::shared_ptr<CancelSlot> cancel) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (target.needsLookup) {
    tcp::resolver resolver(executor);
    // Cancelling makes the pending lookup complete with an error, which resumes this coroutine.
    // The callback refers to `resolver`, so the scope is declared after it and destroyed before
    // it.
    CancelSlot::Scope scope(*cancel, [&resolver] { resolver.cancel(); });
    // (co_await inside ?: is miscompiled by g++ 12; hence the branches)
    const std::string service = std::to_string(target.port);
    tcp::resolver::results_type found;
    if (target.family == DialTarget::Family::kAny) {
      found = co_await resolver.async_resolve(target.host, service,
                                              asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // A dns4 or dns6 name is looked up in its own family only, so a dns6 address does not end up
      // on an IPv4 endpoint.
      auto protocol = target.family == DialTarget::Family::kIpv6 ? tcp::v6() : tcp::v4();
      found = co_await resolver.async_resolve(protocol, target.host, service,
                                              asio::redirect_error(asio::use_awaitable, ec));
    }
    // Looked at before `ec`, so an aborted lookup reads as a cancelled dial and not as a name
    // failure. It also catches a cancel that came when the lookup had already succeeded.
    if (cancel->cancelled()) co_return makeError("dial cancelled");
    if (ec) co_return makeError("cannot resolve " + target.host + ": " + ec.message());
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) co_return makeError("cannot resolve " + target.host + ": no address");
  } else {
    auto ip = asio::ip::make_address(target.host, ec);
    if (ec) co_return makeError("bad IP address " + target.host);
    endpoints.emplace_back(ip, target.port);
  }
  tcp::socket socket(executor);
  {
    // The block ends this scope before the socket is moved into the TcpStream below; a callback
    // still registered then would close a moved-from socket.
    CancelSlot::Scope scope(*cancel, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    // Tries the endpoints one after another until one connects; when none does, `ec` is the error
    // of the last attempt.
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  // A cancel may arrive just after the connect succeeded. Returning here destroys the socket,
  // which closes the connection.
  if (cancel->cancelled()) co_return makeError("dial cancelled");
  if (ec) co_return makeError("cannot connect to " + target.host + ": " + ec.message());
  // Handshake and negotiation messages are small, and without this they could be held back to be
  // sent together. The result is not looked at, as the connection works without the option.
  socket.set_option(tcp::no_delay(true), ec);
  RawConnection raw;
  raw.localAddr = endpointAddress(socket.local_endpoint(ec));
  raw.remoteAddr = endpointAddress(socket.remote_endpoint(ec));
  raw.stream = std::make_shared<TcpStream>(std::move(socket));
  co_return raw;
}

}  // namespace

// Works on the text alone, with no lookup. /dns4/<host>/tcp/443/ws gives needsLookup, family
// kIpv4, port 443 and kind kWebSocket. A trailing /p2p/<id> falls through to the last refusal, so
// it has to be split off first.
Result<DialTarget> parseDialTarget(const Multiaddr& address) {
  auto parts = address.components();
  auto refuse = [&](const std::string& why) {
    return makeError("cannot dial " + address.toString() + ": " + why);
  };
  if (parts.size() < 2) return refuse("not a TCP address");
  DialTarget target;
  switch (parts[0].code) {
    case proto::kIp4:
    case proto::kIp6:
      break;
    case proto::kDns:
    case proto::kDns4:
    case proto::kDns6:
      target.needsLookup = true;
      target.family = parts[0].code == proto::kDns4   ? DialTarget::Family::kIpv4
                      : parts[0].code == proto::kDns6 ? DialTarget::Family::kIpv6
                                                      : DialTarget::Family::kAny;
      break;
    default:
      return refuse("unsupported network protocol");
  }
  target.host = parts[0].valueText();
  if (target.host.empty()) return refuse("empty host");
  if (parts[1].code != proto::kTcp) return refuse("not a TCP address");
  auto port = parsePort(parts[1].valueText());
  if (!port) return refuse(port.message());
  // A listener may ask for port 0, but there is nothing to connect to on it.
  if (*port == 0) return refuse("port 0");
  target.port = *port;
  if (parts.size() == 2) return target;
  if (parts.size() == 3 && parts[2].code == proto::kWs) {
    target.kind = DialTarget::Kind::kWebSocket;
    return target;
  }
  return refuse("unsupported protocol stack");
}

// Only the last component is looked at. When its ID does not parse, the address comes back whole,
// with the /p2p part still on it, and parseDialTarget would then refuse it.
std::pair<Multiaddr, std::optional<PeerId>> splitPeerId(const Multiaddr& address) {
  auto split = address.splitLast();
  if (!split || split->second.code != proto::kP2p) return {address, std::nullopt};
  auto peer = PeerId::fromBytes(split->second.value);
  if (!peer) return {address, std::nullopt};
  return {split->first, std::move(*peer)};
}

Task<Result<RawConnection>> dialTransport(asio::any_io_executor executor, Multiaddr address,
                                          std::shared_ptr<CancelSlot> cancel) {
  auto target = parseDialTarget(address);
  if (!target) co_return target.error();
  if (target->kind == DialTarget::Kind::kWebSocket) {
    co_return co_await dialWebSocketTarget(executor, *target, address, cancel);
  }
  co_return co_await dialTcp(executor, *target, cancel);
}

Multiaddr endpointAddress(const tcp::endpoint& endpoint) {
  auto ip = endpoint.address();
  // An IPv6 socket that also takes IPv4 reports such peers as ::ffff:a.b.c.d. Unwrapping them
  // gives the same /ip4 address an IPv4 socket would show.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  std::string text = std::string(ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + "/tcp/" +
                     std::to_string(endpoint.port());
  auto parsed = Multiaddr::parse(text);
  return parsed ? *parsed : Multiaddr();
}

// Each step runs only if the ones before it worked, so `ec` keeps the first failure for the
// message. On an early return the local acceptor closes itself.
Result<std::unique_ptr<TcpListener>> TcpListener::open(const asio::any_io_executor& executor,
                                                       const Multiaddr& address) {
  auto endpoint = listenEndpoint(address);
  if (!endpoint) return endpoint.error();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Has to come before bind() to have an effect.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError("cannot listen on " + address.toString() + ": " + ec.message());
  // Asked of the bound socket and not taken from `address`, since port 0 has been replaced by a
  // real port by now.
  auto bound = endpointAddress(acceptor.local_endpoint(ec));
  return std::make_unique<TcpListener>(std::move(acceptor), std::move(bound));
}

TcpListener::TcpListener(tcp::acceptor acceptor, Multiaddr address)
    : acceptor_(std::move(acceptor)), address_(std::move(address)) {}

// Takes one connection per call, so the caller loops. An accept that close() interrupts also ends
// in an error Result, like any other failure.
Task<Result<RawConnection>> TcpListener::accept() {
  boost::system::error_code ec;
  tcp::socket socket =
      co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("accept on " + address_.toString() + ": " + ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  RawConnection raw;
  raw.localAddr = endpointAddress(socket.local_endpoint(ec));
  raw.remoteAddr = endpointAddress(socket.remote_endpoint(ec));
  raw.stream = std::make_shared<TcpStream>(std::move(socket));
  co_return raw;
}

// Makes a pending accept() return with an error. Closing twice does no harm.
void TcpListener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace p2p
