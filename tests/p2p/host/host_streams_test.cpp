// Protocol streams between two hosts: handlers, unknown protocols, ping, a
// WebSocket dial, and peers that send garbage.
// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "p2p/host/host_test_support.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/websocket/websocket_handshake.hpp"

namespace p2p::testing {
namespace {

namespace asio = boost::asio;

// Exercises protocol streams between live hosts, mostly through an echo handler that b registers
// and a calls. A call negotiates a protocol, writes its text, closes its write side and reads
// until the echo ends, so each end relies on the other closing. Further tests send raw bytes to
// b's port and carry whole connections over WebSocket, once through a small relay with its own
// thread and once to a host that listens on /ws itself.
const std::string kEcho = "/test/echo/1.0.0";

// Echoes until the input ends, which a read of 0 bytes signals, or until either direction fails.
// The stream is taken by value so that the coroutine owns it across its suspensions.
Task<void> echo(ProtocolStream stream) {
  std::vector<std::uint8_t> buffer(4096);
  while (true) {
    auto n = co_await stream.stream->readSome(buffer);
    if (!n || *n == 0) break;
    // Writes back only what was read: for "hello" that is 5 bytes of the 4096-byte buffer.
    auto wrote = co_await stream.stream->write(ByteView(buffer).first(*n));
    if (!wrote) break;
  }
  // This close is what ends the read loop in echoRoundTrip.
  auto ended = co_await stream.stream->closeWrite();
  (void)ended;
}

void addEcho(HostFacade& facade) {
  auto done = onIo<bool>(facade, [](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    host->setStreamHandler(kEcho, echo);
    co_return true;
  });
  ASSERT_TRUE(done.ok());
}

// Sends `text` on a new stream and returns the echo and the protocol chosen.
Result<std::string> echoRoundTrip(HostFacade& facade, PeerId peer,
                                  std::vector<std::string> protocols, std::string text) {
  // Copies the arguments into the lambda, so the coroutine does not refer to the caller's
  // variables.
  return onIo<std::string>(facade, [=](std::shared_ptr<Host> host) -> Task<Result<std::string>> {
    auto stream = co_await host->newStream(peer, protocols);
    if (!stream) co_return stream.error();
    auto written = co_await stream->stream->write(asBytes(text));
    // The echo handler reads until end of input. Without this close it would keep waiting for
    // more, and the loop below would wait for it.
    if (written) written = co_await stream->stream->closeWrite();
    if (!written) co_return written.error();
    std::string back;
    std::vector<std::uint8_t> buffer(1024);
    while (true) {
      auto n = co_await stream->stream->readSome(buffer);
      if (!n) co_return n.error();
      if (*n == 0) break;
      back.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The chosen protocol comes first, so one comparison covers negotiation and content, as in
    // "/test/echo/1.0.0 hello".
    co_return stream->protocol + " " + back;
  });
}

class HostStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = startHost(testConfig("a", &logA));
    b = startHost(testConfig("b", &logB));
    ASSERT_TRUE(a && b);
    // Only b gets the handler, so the echo streams in these tests run from a to b.
    addEcho(*b);
    auto status = a->connect(b->peerId(), {listenAddress(*b)});
    ASSERT_TRUE(status.ok()) << status.message();
  }
  // Declared before the hosts, which write to them, so they are destroyed after the hosts.
  LogCapture logA, logB;
  std::unique_ptr<HostFacade> a, b;
};

TEST_F(HostStreamsTest, HandlersServeNegotiatedStreams) {
  auto plain = echoRoundTrip(*a, b->peerId(), {kEcho}, "hello");
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, kEcho + " hello");

  // Unknown protocols are refused ("na"); the next proposal is taken.
  auto fallback = echoRoundTrip(*a, b->peerId(), {"/test/unknown/1.0.0", kEcho}, "again");
  ASSERT_TRUE(fallback.ok()) << fallback.message();
  EXPECT_EQ(*fallback, kEcho + " again");
  auto unknown = echoRoundTrip(*a, b->peerId(), {"/test/unknown/1.0.0"}, "x");
  EXPECT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.is(ErrorKind::kUnsupportedProtocol)) << unknown.message();

  // Many streams at once on the one connection.
  std::vector<std::future<Result<std::string>>> calls;
  // Each call blocks its own thread, which puts up to 16 streams in flight together. The texts n0
  // to n15 differ, so an answer delivered to the wrong stream would show.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return echoRoundTrip(*a, b->peerId(), {kEcho}, "n" + std::to_string(i));
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto answer = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(*answer, kEcho + " n" + std::to_string(i));
  }
  // The parallel streams must share the existing connection and not cause further dials.
  EXPECT_EQ(connectionCount(*a, b->peerId()), 1u);
}

// What protocols on the host (identify, AutoNAT) use: a stream on a chosen
// connection, our own changes as events, and our reachability.
TEST_F(HostStreamsTest, ServicesOpenStreamsOnAConnectionAndHearOurOwnChanges) {
  EventRecorder events;
  events.attach(*a);
  // The recorder must outlive a's subscription: a closes first.
  struct CloseFirst {
    // Locals are destroyed in reverse order, so this closes a before `events` goes, even when an
    // ASSERT leaves the test early. The fixture's own cleanup would come too late.
    HostFacade& host;
    ~CloseFirst() { (void)host.close(); }
  } closeFirst{*a};
  const auto connections = query<std::vector<ConnectionInfo>>(
      *a, [&](Host& host) { return host.connections(b->peerId()); });
  ASSERT_EQ(connections.size(), 1u);
  const std::uint64_t id = connections[0].id;
  auto onConnection =
      onIo<std::string>(*a, [id](std::shared_ptr<Host> host) -> Task<Result<std::string>> {
        std::vector<std::string> protocols{kEcho};
        auto stream = co_await host->newStreamOn(id, std::move(protocols));
        if (!stream) co_return stream.error();
        stream->stream->reset();
        // Returns the id the stream itself reports, to prove it was opened on the requested
        // connection.
        co_return std::to_string(stream->connection.id);
      });
  ASSERT_TRUE(onConnection.ok()) << onConnection.message();
  EXPECT_EQ(*onConnection, std::to_string(id));
  // No connection has this id, so the call must fail with kClosed. Should a stream open after all,
  // the true returned here fails the check below.
  auto gone = onIo<bool>(*a, [](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    std::vector<std::string> protocols{kEcho};
    auto stream = co_await host->newStreamOn(999999, std::move(protocols));
    if (stream) co_return true;
    co_return stream.error();
  });
  EXPECT_TRUE(gone.is(ErrorKind::kClosed)) << gone.message();

  auto changed = onIo<bool>(*a, [](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    host->setStreamHandler("/test/extra/1.0.0", echo);
    host->setReachability(Reachability::kPublic);
    host->setReachability(Reachability::kPublic);  // no change, no event
    host->setReachability(Reachability::kPrivate);
    co_return host->reachability() == Reachability::kPrivate;
  });
  ASSERT_TRUE(changed.ok() && *changed);
  EXPECT_TRUE(events.seen(HostEventKind::kLocalProtocolsChanged, PeerId(), [](const HostEvent& e) {
    return hasProtocol(e.protocols, "/test/extra/1.0.0");
  }));
  // Three calls but two events: public counts, the repeated public does not, and private counts.
  EXPECT_EQ(events.count(HostEventKind::kReachabilityChanged), 2u);
  EXPECT_TRUE(events.seen(HostEventKind::kReachabilityChanged, PeerId(), [](const HostEvent& e) {
    return e.reachability == Reachability::kPrivate;
  }));
  // Identify told a our address as b sees it.
  const auto observed =
      query<std::vector<Multiaddr>>(*a, [](Host& host) { return host.observedAddresses(); });
  // back() on an empty vector is undefined, so the test must stop here if nothing was observed.
  ASSERT_FALSE(observed.empty());
  // Only the IP is compared, because the port of a's end is not known in advance.
  EXPECT_EQ(observed.back().valueForProtocol(proto::kIp4), "127.0.0.1");
}

TEST_F(HostStreamsTest, PingMeasuresRoundTripsOnlyForConnectedPeers) {
  for (int i = 0; i < 5; ++i) {
    auto rtt = a->ping(b->peerId());
    ASSERT_TRUE(rtt.ok()) << rtt.message();
    EXPECT_GT(rtt->count(), 0);
  }
  // An id made from a new key belongs to no connected peer. Ping must refuse it and say so, rather
  // than try to dial.
  auto stranger = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  auto refused = a->ping(stranger);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("not connected"), std::string::npos) << refused.message();
}

TEST_F(HostStreamsTest, GarbageFromARawPeerClosesOnlyItsConnection) {
  const auto port = std::stoi(*listenAddress(*b).valueForProtocol(proto::kTcp));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  // A proper negotiation of secio, then a handshake message that is not one.
  Bytes garbage{0x13};
  // The 0x13 already in the buffer is the length of this line: 18 characters and the newline make
  // 19.
  for (char c : std::string("/multistream/1.0.0\n"))
    garbage.push_back(static_cast<std::uint8_t>(c));
  // Likewise 13 for "/secio/1.0.0" and its newline.
  garbage.push_back(0x0d);
  for (char c : std::string("/secio/1.0.0\n")) garbage.push_back(static_cast<std::uint8_t>(c));
  // The first four bytes are a big-endian length of 5, matched by five bytes of 0xff. The framing
  // is therefore correct and only the content fails.
  for (std::uint8_t byte :
       std::initializer_list<std::uint8_t>{0, 0, 0, 5, 0xff, 0xff, 0xff, 0xff, 0xff})
    garbage.push_back(byte);
  asio::write(socket, asio::buffer(garbage));
  // With an error code, the end of the connection stops the read loop below instead of throwing.
  boost::system::error_code ec;
  std::array<char, 256> sink{};
  // b answers the negotiation, then drops the connection on the bad handshake.
  while (!ec) socket.read_some(asio::buffer(sink), ec);
  // The log line may come slightly after the socket closes, so it is polled for.
  EXPECT_TRUE(eventually([&] { return logB.contains(LogLevel::kError, "inbound connection"); }));
  auto still = echoRoundTrip(*a, b->peerId(), {kEcho}, "fine");
  EXPECT_TRUE(still.ok()) << still.message();
}

// A WebSocket server on 127.0.0.1 that relays each connection's bytes to a
// TCP port: our dialler reaches a host through it with a /ws address.
class WebSocketRelay {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The accept loop is spawned
  // before the thread starts, since run() returns at once when it has no work.
  explicit WebSocketRelay(std::uint16_t target)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), target_(target) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must have left run() before the members it uses are destroyed, hence stop first and
  // then join.
  ~WebSocketRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Copies one direction, so a connection needs two of these. Whichever ends first resets both
  // streams, which also ends the other's pending read.
  static Task<void> pump(StreamPtr from, StreamPtr to) {
    std::vector<std::uint8_t> buffer(16 * 1024);
    while (true) {
      auto n = co_await from->readSome(buffer);
      if (!n || *n == 0) break;
      auto wrote = co_await to->write(ByteView(buffer).first(*n));
      if (!wrote) break;
    }
    to->reset();
    from->reset();
  }
  // The WebSocket handshake comes before the upstream connection, so a client that fails it never
  // reaches the target. Any early return drops the sockets held so far.
  Task<void> relay(asio::ip::tcp::socket client) {
    auto ws = co_await acceptWebSocket(std::move(client));
    if (!ws) co_return;
    asio::ip::tcp::socket upstream(io_);
    boost::system::error_code ec;
    co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), target_},
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto tcp = std::make_shared<TcpStream>(std::move(upstream));
    // Both pumps share ownership of the two streams, so these outlive this coroutine, which ends
    // right after spawning.
    asio::co_spawn(io_, pump(*ws, tcp), asio::detached);
    asio::co_spawn(io_, pump(tcp, *ws), asio::detached);
  }
  Task<void> acceptLoop() {
    while (true) {
      auto client = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each client runs in its own coroutine, so a slow handshake does not hold up the next
      // accept.
      asio::co_spawn(io_, relay(std::move(client)), asio::detached);
    }
  }

  // Declared first because the acceptor is built on it, and so destroyed after it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::thread thread_;
};

TEST(HostWebSocketTest, DialsAWebSocketAddress) {
  auto a = startHost(testConfig("a"));
  auto c = startHost(testConfig("c"));
  ASSERT_TRUE(a && c);
  WebSocketRelay relay(
      static_cast<std::uint16_t>(std::stoi(*listenAddress(*c).valueForProtocol(proto::kTcp))));
  auto address = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(relay.port()) + "/ws");
  ASSERT_TRUE(address.ok());
  auto status = a->connect(c->peerId(), {*address});
  ASSERT_TRUE(status.ok()) << status.message();
  auto infos = query<std::vector<ConnectionInfo>>(
      *a, [&](Host& host) { return host.connections(c->peerId()); });
  ASSERT_EQ(infos.size(), 1u);
  // The connection keeps the address as dialed, with the relay's port and /ws, not c's own TCP
  // address.
  EXPECT_EQ(infos[0].remoteAddr, *address);
  EXPECT_TRUE(a->ping(c->peerId()).ok());
  EXPECT_EQ(query<std::string>(
                *a, [&](Host& h) { return h.peerStore().agentVersion(c->peerId()).value_or(""); }),
            "c");
}

TEST(HostWebSocketTest, ListensOnAWebSocketAddress) {
  auto config = testConfig("b");
  // The port is chosen at start, so the test dials the address the host reports, not this one.
  config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws")};
  auto a = startHost(testConfig("a"));
  auto b = startHost(std::move(config));
  ASSERT_TRUE(a && b);
  const Multiaddr address = listenAddress(*b);
  // If the reported address lost its /ws part, the dial below would be tried as plain TCP.
  ASSERT_TRUE(address.valueForProtocol(proto::kWs).has_value()) << address.toString();
  auto status = a->connect(b->peerId(), {address});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(a->ping(b->peerId()).ok());
  auto inbound = query<std::vector<ConnectionInfo>>(
      *b, [&](Host& host) { return host.connections(a->peerId()); });
  ASSERT_EQ(inbound.size(), 1u);
  // The accepting side must mark the transport as well, so the dialer's address also carries /ws.
  EXPECT_TRUE(inbound[0].remoteAddr.valueForProtocol(proto::kWs).has_value());
}

}  // namespace
}  // namespace p2p::testing
