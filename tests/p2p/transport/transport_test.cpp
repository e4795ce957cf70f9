// Which transport takes which address, and the TCP and WebSocket transports
// on loopback: listening, dialling and cancelling a dial.
#include "p2p/transport/transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/transport/tcp_transport.hpp"
#include "p2p/transport/websocket_transport.hpp"
#include "p2p/websocket/run_task.hpp"
#include "p2p/websocket/websocket_handshake.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Records a test failure for text that does not parse and returns an empty address, so the caller
// never dereferences a failed result.
Multiaddr addr(const std::string& text) {
  auto parsed = Multiaddr::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.message();
  return parsed ? *parsed : Multiaddr();
}

// Dialling and listening have separate columns because they differ. Port 0 can be listened on,
// where the system picks a port, but not dialled; a DNS name can be dialled but not listened on.
struct TakerCase {
  const char* address;
  bool tcpDials;
  bool wsDials;
  bool tcpListens;
  bool wsListens;
};

TEST(TransportTest, EachAddressGoesToTheTransportThatTakesIt) {
  asio::io_context io;
  TcpTransport tcp(io.get_executor());
  WebSocketTransport ws(io.get_executor());
  const std::vector<TakerCase> cases{
      {"/ip4/127.0.0.1/tcp/4001", true, false, true, false},
      {"/ip6/::1/tcp/4001", true, false, true, false},
      {"/dns4/example.org/tcp/80", true, false, false, false},
      {"/dns6/example.org/tcp/80", true, false, false, false},
      {"/dns/example.org/tcp/80", true, false, false, false},
      {"/ip4/127.0.0.1/tcp/4002/ws", false, true, false, true},
      {"/dns4/example.org/tcp/80/ws", false, true, false, false},
      {"/dns4/example.org/tcp/443/wss", false, false, false, false},
      {"/ip4/127.0.0.1/tcp/0", false, false, true, false},
      {"/ip4/127.0.0.1/tcp/0/ws", false, false, false, true},
      {"/ip4/127.0.0.1/udp/4001", false, false, false, false},
      {"/ip4/127.0.0.1", false, false, false, false},
      {"/p2p-circuit", false, false, false, false},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
       false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = addr(c.address);
    EXPECT_EQ(tcp.canDial(address), c.tcpDials);
    EXPECT_EQ(ws.canDial(address), c.wsDials);
    EXPECT_EQ(tcp.canListen(address), c.tcpListens);
    EXPECT_EQ(ws.canListen(address), c.wsListens);
  }
  // None of the addresses tried here can be dialled by both transports, so their order in this
  // list does not decide the outcome. An address that neither takes yields a null pointer.
  std::vector<TransportPtr> both{std::make_shared<TcpTransport>(io.get_executor()),
                                 std::make_shared<WebSocketTransport>(io.get_executor())};
  EXPECT_EQ(transportFor(both, addr("/ip4/127.0.0.1/tcp/4002/ws"))->name(), "websocket");
  EXPECT_EQ(transportFor(both, addr("/ip4/127.0.0.1/tcp/4002"))->name(), "tcp");
  EXPECT_EQ(transportFor(both, addr("/ip4/127.0.0.1/udp/4002")), nullptr);
  EXPECT_TRUE(
      isRelayedAddress(addr("/ip4/1.2.3.4/tcp/1/p2p/"
                            "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
                            "p2p-circuit")));
  EXPECT_FALSE(isRelayedAddress(addr("/ip4/1.2.3.4/tcp/1")));
}

// What a TCP address should parse into. The lookup flag is set for names and clear for literal
// IPs, and rest counts the components left after the port: /dns/example.org/tcp/80/ws leaves one,
// the ws.
struct TargetCase {
  const char* address;
  const char* host;
  bool lookup;
  // dns4 and dns6 restrict the lookup to one family. A literal IP reports kAny like plain dns, as
  // no lookup has to be narrowed.
  TcpTarget::Family family;
  std::uint16_t port;
  std::size_t rest;
};

TEST(TransportTest, ParsesTheTcpPartOfAnAddress) {
  using F = TcpTarget::Family;
  const std::vector<TargetCase> cases{
      {"/ip4/127.0.0.1/tcp/4001", "127.0.0.1", false, F::kAny, 4001, 0},
      {"/ip6/::1/tcp/4001", "::1", false, F::kAny, 4001, 0},
      {"/dns4/example.org/tcp/80", "example.org", true, F::kIpv4, 80, 0},
      {"/dns6/example.org/tcp/80", "example.org", true, F::kIpv6, 80, 0},
      {"/dns/example.org/tcp/80/ws", "example.org", true, F::kAny, 80, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto target = parseTcpTarget(addr(c.address));
    ASSERT_TRUE(target.ok()) << target.message();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->needsLookup, c.lookup);
    EXPECT_EQ(target->family, c.family);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->rest.size(), c.rest);
  }
  // Port 0 names no port to dial, and the other two contain no TCP part. All three report the same
  // error kind, so a caller can treat them alike as addresses to be handled elsewhere or skipped.
  for (const char* refused : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/1", "/p2p-circuit"}) {
    auto target = parseTcpTarget(addr(refused));
    EXPECT_TRUE(target.is(ErrorKind::kUnsupportedProtocol)) << refused << ": " << target.message();
  }
}

TEST(TransportTest, SplitsAPeerIdOffTheEnd) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  auto [transport, peer] = splitPeerId(addr("/ip4/1.2.3.4/tcp/5/p2p/" + id));
  EXPECT_EQ(transport.toString(), "/ip4/1.2.3.4/tcp/5");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->toBase58(), id);
  auto [only, none] = splitPeerId(addr("/ip4/1.2.3.4/tcp/5"));
  EXPECT_EQ(only.toString(), "/ip4/1.2.3.4/tcp/5");
  EXPECT_FALSE(none.has_value());
  // With nothing in front of the peer id, the split gives an empty address and still returns the
  // id.
  auto [empty, bare] = splitPeerId(addr("/p2p/" + id));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(bare.has_value());
}

// Listens on `listenAt`, dials the bound address and sends a line each way.
Task<Status> roundTrip(Transport& transport, Multiaddr listenAt) {
  auto listener = transport.listen(listenAt);
  if (!listener) co_return listener.error();
  // The caller asks for port 0, so the address to dial is the one the listener reports after
  // binding, with the port the system chose.
  const Multiaddr bound = (*listener)->address();
  if (bound.valueForProtocol(proto::kTcp) == "0") co_return makeError("port 0 left in address");
  auto cancel = std::make_shared<CancelSlot>();
  // The dial is awaited to its end before accept is called. The listener therefore has to take the
  // connection by itself meanwhile, and for WebSocket also answer the upgrade, or this coroutine
  // would wait on itself.
  auto dialled = co_await transport.dial(bound, cancel);
  if (!dialled) co_return dialled.error();
  auto accepted = co_await (*listener)->accept();
  if (!accepted) co_return accepted.error();
  const std::array<std::uint8_t, 3> ping{'a', 'b', 'c'};
  auto sent = co_await dialled->stream->write(ping);
  if (!sent) co_return sent.error();
  std::array<std::uint8_t, 3> got{};
  // A stream may deliver the three bytes in several pieces, so a single readSome would not be
  // enough.
  auto read = co_await readExact(*accepted->stream, got);
  if (!read) co_return read.error();
  if (got != ping) co_return makeError("bytes changed on the way");
  (*listener)->close();
  dialled->stream->reset();
  accepted->stream->reset();
  co_return Status{};
}

TEST(TransportTest, ListensAndDialsOnLoopback) {
  asio::io_context io;
  TcpTransport tcp(io.get_executor());
  WebSocketTransport ws(io.get_executor());
  auto overTcp = testing::runTask(io, roundTrip(tcp, addr("/ip4/127.0.0.1/tcp/0")));
  // Two layers are checked in turn: the optional tells whether the run gave a result at all, the
  // Status inside it whether the round trip worked.
  ASSERT_TRUE(overTcp.has_value());
  EXPECT_TRUE(overTcp->ok()) << overTcp->message();
  auto overWs = testing::runTask(io, roundTrip(ws, addr("/ip4/127.0.0.1/tcp/0/ws")));
  ASSERT_TRUE(overWs.has_value());
  EXPECT_TRUE(overWs->ok()) << overWs->message();
}

// A server that takes the TCP connection and never answers the WebSocket
// upgrade: only cancelling ends the dial before its own time limit.
Task<Result<RawConnection>> dialThenCancel(WebSocketTransport& ws,
                                           asio::ip::tcp::acceptor& silent) {
  const auto port = silent.local_endpoint().port();
  auto cancel = std::make_shared<CancelSlot>();
  // The 100 ms leave time for the TCP connection, so that the cancel arrives while the dial waits
  // for the upgrade. The timer lives in this coroutine's frame, which exists as long as the dial
  // is awaited.
  asio::steady_timer soon(co_await asio::this_coro::executor, 100ms);
  // The handler holds its own shared pointer, because it may still run after this coroutine has
  // ended. If the dial ends first, destroying the timer calls the handler with an error, and there
  // is nothing left to cancel.
  soon.async_wait([cancel](const boost::system::error_code& ec) {
    if (!ec) cancel->cancel();
  });
  auto address = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/ws");
  co_return co_await ws.dial(*address, cancel);
}

TEST(TransportTest, CancellingAWebSocketDialEndsItAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted connection open and silent for the whole run. If it were closed, the dial
  // would end with a connection error and not through the cancel.
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](const boost::system::error_code&) {});
  WebSocketTransport ws(io.get_executor());
  const auto started = std::chrono::steady_clock::now();
  auto dialled = testing::runTask(io, dialThenCancel(ws, silent), 10s);
  ASSERT_TRUE(dialled.has_value());
  EXPECT_TRUE(dialled->is(ErrorKind::kCancelled)) << dialled->message();
  // The error kind alone does not show that the dial ended early, so the elapsed time must also
  // stay below the dial's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWebSocketDialTimeout);
}

}  // namespace
}  // namespace p2p
