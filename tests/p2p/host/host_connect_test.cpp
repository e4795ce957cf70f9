// Connecting hosts on 127.0.0.1: both muxers, both directions, shared dials,
// reuse, refusals and time limits.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "p2p/host/host_test_support.hpp"
#include "p2p/mplex/mplex_session.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p::testing {
namespace {

// Muxers offered by each side and the protocol ID both ends must then report. The lists belong to
// the roles of dialer and listener, not to a particular host.
struct MuxerCase {
  const char* name;
  std::vector<Muxer> dialerMuxers;
  std::vector<Muxer> listenerMuxers;
  std::string expected;
};

// The test configuration with only the muxer list replaced, so the cases differ in nothing else.
HostConfig withMuxers(const std::string& agent, std::vector<Muxer> muxers) {
  HostConfig config = testConfig(agent);
  config.muxers = std::move(muxers);
  return config;
}

class HostMuxerTest : public ::testing::TestWithParam<MuxerCase> {};

TEST_P(HostMuxerTest, ConnectsAndIdentifiesInBothDirections) {
  const auto& param = GetParam();
  // Each case runs twice with the roles swapped. For mplex_only_dialer, a has only mplex in the
  // first round; in the second b has only mplex, and b dials. The expected muxer stays the same.
  for (bool aDials : {true, false}) {
    SCOPED_TRACE(aDials ? "a dials b" : "b dials a");
    auto a =
        startHost(withMuxers("agent-a/1.0", aDials ? param.dialerMuxers : param.listenerMuxers));
    auto b =
        startHost(withMuxers("agent-b/2.0", aDials ? param.listenerMuxers : param.dialerMuxers));
    ASSERT_TRUE(a && b);
    HostFacade& dialer = aDials ? *a : *b;
    HostFacade& listener = aDials ? *b : *a;

    auto connected = dialer.connect(listener.peerId(), {listenAddress(listener)});
    ASSERT_TRUE(connected.ok()) << connected.message();

    // connect returns after identify: the dialer knows the listener already.
    auto known = query<std::vector<std::string>>(
        dialer, [&](Host& host) { return host.peerStore().protocols(listener.peerId()); });
    EXPECT_TRUE(hasProtocol(known, "/ipfs/id/1.0.0"));
    EXPECT_TRUE(hasProtocol(known, "/ipfs/ping/1.0.0"));
    EXPECT_TRUE(hasProtocol(known, "/ipfs/id/push/1.0.0"));
    EXPECT_TRUE(hasProtocol(known, "/p2p/id/delta/1.0.0"));

    auto infos = query<std::vector<ConnectionInfo>>(
        dialer, [&](Host& host) { return host.connections(listener.peerId()); });
    // Exactly one connection must exist, or the muxer and direction checked below might belong to
    // another one.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].muxer, param.expected);
    EXPECT_EQ(infos[0].direction, Direction::kOutbound);

    // connect returning on the dialer does not mean that the listener has entered the connection
    // yet, as that happens on its own I/O thread. So the listener is polled before its list is
    // read.
    ASSERT_TRUE(eventually([&] { return connectionCount(listener, dialer.peerId()) == 1; }));
    auto back = query<std::vector<ConnectionInfo>>(
        listener, [&](Host& host) { return host.connections(dialer.peerId()); });
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].muxer, param.expected);
    EXPECT_EQ(back[0].direction, Direction::kInbound);

    // Streams work over the chosen muxer, both ways.
    EXPECT_TRUE(dialer.ping(listener.peerId()).ok());
    // The accepting side must be able to open streams as well, so the ping is repeated from there.
    EXPECT_TRUE(listener.ping(dialer.peerId()).ok());
  }
}

// Where both sides offer both muxers, yamux, listed first by each, must be chosen. Where one side
// has only mplex, the other must fall back to it.
INSTANTIATE_TEST_SUITE_P(Muxers, HostMuxerTest,
                         ::testing::Values(MuxerCase{"yamux",
                                                     {yamux::muxer(), mplex::muxer()},
                                                     {yamux::muxer(), mplex::muxer()},
                                                     "/yamux/1.0.0"},
                                           MuxerCase{"mplex_only_dialer",
                                                     {mplex::muxer()},
                                                     {yamux::muxer(), mplex::muxer()},
                                                     "/mplex/6.7.0"},
                                           MuxerCase{"mplex_only_listener",
                                                     {yamux::muxer(), mplex::muxer()},
                                                     {mplex::muxer()},
                                                     "/mplex/6.7.0"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A muxer the other side does not speak: both ends give up on the connection
// at muxer negotiation, and neither keeps it.
TEST(HostConnectTest, NoCommonMuxerFailsAtMuxerNegotiation) {
  // Declared outside the loop because the factory keeps a reference to it; the hosts of each round
  // are gone before it is.
  std::atomic<bool> created = false;  // set on a host's I/O thread
  Muxer unspoken{
      "/nonsense/1.0.0",
      [&created](const boost::asio::any_io_executor&, StreamPtr, MuxerRole) -> MuxedConnectionPtr {
        created = true;
        return nullptr;
      }};
  // Dialer and listener play different parts in the negotiation, so the unknown muxer is tried on
  // each side.
  for (bool oddDials : {true, false}) {
    SCOPED_TRACE(oddDials ? "the odd host dials" : "the odd host listens");
    auto odd = startHost(withMuxers("odd", {unspoken}));
    auto usual = startHost(testConfig("usual"));
    ASSERT_TRUE(odd && usual);
    HostFacade& dialer = oddDials ? *odd : *usual;
    HostFacade& listener = oddDials ? *usual : *odd;
    auto refused = dialer.connect(listener.peerId(), {listenAddress(listener)});
    ASSERT_FALSE(refused.ok());
    // The text must name the step that failed; a failure at some other step would not show that
    // the muxers were the reason.
    EXPECT_NE(refused.message().find("muxer negotiation"), std::string::npos) << refused.message();
    // The dialer can be checked at once because its connect has returned. The listener ends the
    // connection on its own thread and is polled.
    EXPECT_EQ(connectionCount(dialer, listener.peerId()), 0u);
    EXPECT_TRUE(eventually([&] { return connectionCount(listener, dialer.peerId()) == 0; }));
  }
  // The factory must not run for a protocol that was never agreed on.
  EXPECT_FALSE(created);
}

TEST(HostConnectTest, ConcurrentConnectsShareOneDialAndLaterOnesReuseIt) {
  auto a = startHost(testConfig("a"));
  auto b = startHost(testConfig("b"));
  ASSERT_TRUE(a && b);
  const auto address = listenAddress(*b);
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < 8; ++i) {
    // connect blocks its caller, so each call needs its own thread. std::launch::async forces
    // that; deferred calls would run one after another in get() and never overlap.
    calls.push_back(
        std::async(std::launch::async, [&] { return a->connect(b->peerId(), {address}); }));
  }
  for (auto& call : calls) {
    auto status = call.get();
    EXPECT_TRUE(status.ok()) << status.message();
  }
  // Eight successful calls but a single connection shows that the calls shared it.
  EXPECT_EQ(connectionCount(*a, b->peerId()), 1u);
  ASSERT_TRUE(eventually([&] { return connectionCount(*b, a->peerId()) == 1; }));
  // The ID is kept so that the check below can tell the same connection from a new one that
  // replaced it; the count would be 1 in both cases.
  const auto firstId =
      query<std::uint64_t>(*a, [&](Host& host) { return host.connections(b->peerId()).at(0).id; });

  // Connected already: no dial, even with an address that leads nowhere.
  auto again = a->connect(b->peerId(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/1")});
  EXPECT_TRUE(again.ok()) << again.message();
  auto infos = query<std::vector<ConnectionInfo>>(
      *a, [&](Host& host) { return host.connections(b->peerId()); });
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id, firstId);
  auto peers = a->connectedPeers();
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(*peers, std::vector<PeerId>{b->peerId()});
}

TEST(HostConnectTest, RefusesTheWrongPeerAndOurselves) {
  LogCapture log;
  auto a = startHost(testConfig("a", &log));
  auto b = startHost(testConfig("b"));
  ASSERT_TRUE(a && b);
  // A fresh ID that no running host has.
  auto stranger = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());

  // The address leads to b, which cannot prove that it is `stranger`. The connection must be
  // dropped and kept under neither ID, not even the one that b really has.
  auto wrong = a->connect(stranger, {listenAddress(*b)});
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(connectionCount(*a, b->peerId()), 0u);
  EXPECT_EQ(connectionCount(*a, stranger), 0u);

  // Our own ID; and our own address under another ID is not even dialled
  // (a peer announces its loopback address, which on our port is us).
  EXPECT_FALSE(a->connect(a->peerId(), {listenAddress(*a)}).ok());
  auto other = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  auto own = a->connect(other, {listenAddress(*a)});
  EXPECT_FALSE(own.ok());
  EXPECT_NE(own.message().find("no dialable address"), std::string::npos) << own.message();
  EXPECT_TRUE(a->connectedPeers()->empty());

  // An address naming another peer is not used for this one.
  auto named = Multiaddr::parse(listenAddress(*b).toString() + "/p2p/" + stranger.toBase58());
  // The address is b's own and b is listening there, so only the peer named in its suffix can be
  // the reason for the failure.
  ASSERT_TRUE(named.ok());
  auto skipped = a->connect(b->peerId(), {*named});
  EXPECT_FALSE(skipped.ok());
  EXPECT_TRUE(skipped.is(ErrorKind::kUnsupportedProtocol)) << skipped.message();

  // With the right /p2p/ suffix the same address works.
  auto suffixed = Multiaddr::parse(listenAddress(*b).toString() + "/p2p/" + b->peerId().toBase58());
  // This also shows that the refusals above do not stand in the way of a later, correct connect to
  // the same peer.
  EXPECT_TRUE(a->connect(b->peerId(), {*suffixed}).ok());
}

TEST(HostConnectTest, ResolvesDnsNamesAndSkipsWhatItCannotDial) {
  // Declared before the hosts, so it is destroyed after them and host a can log to it until its
  // end.
  LogCapture log;
  auto a = startHost(testConfig("a", &log));
  auto b = startHost(testConfig("b"));
  ASSERT_TRUE(a && b);
  // Both addresses below are built around the port that b really listens on.
  const auto port = *listenAddress(*b).valueForProtocol(proto::kTcp);
  auto circuit = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + port + "/p2p/" + b->peerId().toBase58() +
                                  "/p2p-circuit");
  auto dns = Multiaddr::parse("/dns4/localhost/tcp/" + port);
  ASSERT_TRUE(circuit.ok() && dns.ok());
  // Both addresses go into one call: the relay address that cannot be dialled must be passed over
  // without failing the call, and the name must resolve to where b listens.
  auto connected = a->connect(b->peerId(), {*circuit, *dns});
  EXPECT_TRUE(connected.ok()) << connected.message();
  // Success alone would not show what became of the first address; this log line proves that it
  // was looked at and skipped.
  EXPECT_TRUE(log.contains(LogLevel::kDebug, "no transport dials " + circuit->toString()));
}

// A TCP server on 127.0.0.1 that accepts and then says nothing.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which is then read back from the acceptor. That
  // relies on acceptor_ being declared before endpoint_, as members are initialised in the order
  // of declaration.
  SilentServer()
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        endpoint_(acceptor_.local_endpoint()) {
    // Started in the constructor's body, when all the members it uses exist. The accepts are
    // blocking, so nothing has to run io_.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      while (true) {
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // Checked after the accept returns, so the connection that the destructor makes to wake
        // the thread is neither stored nor counted.
        if (ec || stop_) break;
        // The socket must stay open. Dropping it would close the connection, and the client would
        // see a disconnect instead of the silence that the time limits are tested with.
        sockets_.push_back(std::move(socket));
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    // Must be set before the wake-up connection is made; otherwise the thread would take that one
    // as a normal client and block in accept again.
    stop_ = true;
    // Wake the blocking accept with one last connection.
    boost::asio::ip::tcp::socket poke(io_);
    boost::system::error_code ignored;
    poke.connect(endpoint_, ignored);
    // After the join nobody uses the members any more, so they can be destroyed. Destroying a
    // thread that is still joinable would end the program.
    thread_.join();
  }
  Multiaddr address() const {
    return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(endpoint_.port()));
  }
  // Connections taken so far.
  int accepted() const { return accepted_; }

 private:
  // Declared before the acceptor and the sockets, which depend on it, so that it is destroyed
  // after them.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  // Touched by the accept thread alone while that runs, so it needs no lock; the flag and the
  // counter are shared with the test's thread and are atomic.
  std::vector<boost::asio::ip::tcp::socket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(HostConnectTest, HandshakeAndDialLimitsEndASilentPeer) {
  SilentServer silent;
  const auto address = silent.address();
  auto target = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());

  auto config = testConfig("a");
  // Short enough for this limit to end the attempt: the TCP connection succeeds, but the handshake
  // gets no answer.
  config.timeouts.upgrade = 300ms;
  auto a = startHost(config);
  ASSERT_TRUE(a);
  auto status = a->connect(target, {address});
  EXPECT_FALSE(status.ok());
  // The dial reports the upgrade's timeout in its text only: a timed-out
  // dial (kTimeout) is not tried again through relays, a failed address is.
  EXPECT_NE(status.message().find("timed out"), std::string::npos) << status.message();

  config = testConfig("b");
  // Only the dial limit is lowered for b. At 300 ms it runs out long before the handshake limit,
  // so this time the dial as a whole times out and the error kind says so.
  config.timeouts.dial = 300ms;
  auto b = startHost(config);
  ASSERT_TRUE(b);
  status = b->connect(target, {address});
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(status.is(ErrorKind::kTimeout)) << status.message();
}

TEST(HostConnectTest, CloseCutsAPendingConnectShort) {
  SilentServer silent;
  const auto address = silent.address();
  auto target = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  auto a = startHost(testConfig("a"));  // 5 s handshake limit
  ASSERT_TRUE(a);
  // connect blocks until it succeeds or fails, so it runs on another thread while this one closes
  // the host.
  auto pending = std::async(std::launch::async, [&] { return a->connect(target, {address}); });
  EXPECT_TRUE(eventually([&] { return silent.accepted() == 1; }));  // now in the handshake
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->close().ok());
  // 4 s is less than the 5 s handshake limit, so a connect that merely ran into its own limit
  // would not be ready in time. Only one that close has cut short passes.
  ASSERT_EQ(pending.wait_for(4s), std::future_status::ready);
  EXPECT_FALSE(pending.get().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(a->connect(target, {address}).ok());
  // A closed host answers with an error, not with an empty list, so callers can tell closed from
  // unconnected.
  EXPECT_FALSE(a->connectedPeers().ok());
}

TEST(HostConnectTest, ClosingOneHostDisconnectsItsPeers) {
  EventRecorder events;  // outlives the hosts that report to it
  auto a = startHost(testConfig("a"));
  auto b = startHost(testConfig("b"));
  ASSERT_TRUE(a && b);
  // Attached before the connect, so that the connected event cannot be missed.
  events.attach(*b);
  ASSERT_TRUE(a->connect(b->peerId(), {listenAddress(*b)}).ok());
  // b must have reported the connection before a closes, or the disconnect that is waited for
  // below might have nothing to follow.
  ASSERT_TRUE(eventually([&] { return events.seen(HostEventKind::kPeerConnected, a->peerId()); }));
  EXPECT_TRUE(a->close().ok());
  EXPECT_TRUE(a->close().ok());  // twice is fine
  EXPECT_TRUE(
      eventually([&] { return events.seen(HostEventKind::kPeerDisconnected, a->peerId()); }));
  EXPECT_TRUE(eventually([&] { return b->connectedPeers()->empty(); }));
  // Closing, even twice, must not lead to a second connected event.
  EXPECT_EQ(events.count(HostEventKind::kPeerConnected), 1u);
}

TEST(HostStartTest, ReportsTheChosenPortAndRefusesATakenOne) {
  auto a = startHost(testConfig("a"));
  ASSERT_TRUE(a);
  const auto address = listenAddress(*a);
  auto port = address.valueForProtocol(proto::kTcp);
  ASSERT_TRUE(port.has_value());
  // The address reported must carry the port actually bound, as others could not dial port 0.
  EXPECT_NE(*port, "0");

  auto config = testConfig("b");
  // a still holds this port, so the second bind has to fail and start must report it.
  config.listenAddrs = {address};
  auto taken = HostFacade::start(config);
  EXPECT_FALSE(taken.ok());

  // A valid address, but plain UDP is nothing the host can listen on.
  config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/5000")};
  EXPECT_FALSE(HostFacade::start(config).ok());
  // The bad address is removed first, so that the missing muxer is the only thing left to complain
  // about.
  config.listenAddrs = {};
  config.muxers.clear();
  auto noMuxer = HostFacade::start(config);
  ASSERT_FALSE(noMuxer.ok());
  EXPECT_EQ(noMuxer.message(), "no stream muxer configured");
  // A protocol ID without a factory could be negotiated but never used, so start must refuse it up
  // front.
  config.muxers = {Muxer{"/yamux/1.0.0", nullptr}};
  EXPECT_FALSE(HostFacade::start(config).ok());
}

TEST(HostFacadeTest, RefusesCallsFromTheIoThread) {
  auto a = startHost(testConfig("a"));
  ASSERT_TRUE(a);
  HostFacade* facade = a.get();
  // The coroutine runs on a's I/O thread. A facade call that waited for that thread from there
  // would wait for itself for ever, so both calls must return an error at once.
  auto inner = onIo<std::string>(*a, [facade](std::shared_ptr<Host>) -> Task<Result<std::string>> {
    auto addresses = facade->listenAddresses();
    auto closed = facade->close();
    // Joins both messages into one result, so a single comparison outside covers both calls.
    co_return addresses.message() + " / " + closed.message();
  });
  ASSERT_TRUE(inner.ok()) << inner.message();
  EXPECT_EQ(*inner,
            "host facade called on the I/O thread / host facade closed on the I/O thread");
  // The refused close must not have shut anything down.
  EXPECT_TRUE(a->listenAddresses().ok());  // still running
}

// Who is connected is known to the facade itself, as the I/O thread reports
// connections: it answers, and a connect to a connected peer returns, while
// that thread is busy with something else.
TEST(HostFacadeTest, AnswersWhoIsConnectedWithoutTheIoThread) {
  auto a = startHost(testConfig("a"));
  auto b = startHost(testConfig("b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->connectedPeerCount(), 0u);
  ASSERT_TRUE(a->connect(b->peerId(), {listenAddress(*b)}).ok());
  EXPECT_TRUE(a->isConnected(b->peerId()));
  EXPECT_EQ(a->connectedPeerCount(), 1u);
  EXPECT_EQ(*a->connectedPeers(), std::vector<PeerId>{b->peerId()});

  // Hold a's I/O thread until the test lets go of it.
  std::promise<void> release;
  // A shared future can be copied, so the posted handler keeps its own copy and does not depend on
  // the local variable.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  boost::asio::post(a->executor(), [released, &holding] {
    holding.set_value();
    released.wait();
  });
  // post only queues the handler. Without this wait the checks below might run before the I/O
  // thread is held and would prove nothing.
  holding.get_future().wait();
  // Without addresses there is nothing to dial, so this can succeed only because the facade
  // already knows of the connection.
  EXPECT_TRUE(a->connect(b->peerId(), {}).ok());
  EXPECT_EQ(a->connectedPeerCount(), 1u);
  // Must come before the closes below: a's I/O thread has to run again to notice that b is gone
  // and to shut down.
  release.set_value();

  ASSERT_TRUE(b->close().ok());
  // a learns of b's close through its own I/O thread, so the change is waited for; the count and
  // the list must then agree with it.
  EXPECT_TRUE(eventually([&] { return !a->isConnected(b->peerId()); }));
  EXPECT_EQ(a->connectedPeerCount(), 0u);
  EXPECT_TRUE(a->connectedPeers()->empty());
  ASSERT_TRUE(a->close().ok());
  // After close the count is still answered, as 0, while the list of peers becomes an error.
  EXPECT_EQ(a->connectedPeerCount(), 0u);
  EXPECT_FALSE(a->connectedPeers().ok());
}

}  // namespace
}  // namespace p2p::testing
