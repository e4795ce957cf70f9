// Circuits through a small relay of our own on 127.0.0.1: dialling through
// it, accepting relayed connections as their end, and what a node that is
// no relay answers.
#include "p2p/relay/relay_transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/host/host_test_support.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/relay/relay_message.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::LogCapture;
using p2p::testing::onIo;
using p2p::testing::startHost;
using p2p::testing::testConfig;

// One length-prefixed message, not a byte further (the circuit follows).
Task<Result<Bytes>> readMessage(Stream& stream) {
  // Returns the task without awaiting it, so the stream must outlive the task, not just this call.
  return readOneDelimited(stream, kMaxMessageBytes);
}

// The encoded body is a local of the coroutine and so stays alive while the write is suspended.
// The message is taken by reference, so callers await the call in the same expression that creates
// it.
Task<Status> send(Stream& stream, const RelayMessage& message) {
  const Bytes body = encodeMessage(message);
  co_return co_await writeDelimited(stream, body, kMaxMessageBytes);
}

// Copies one direction of a circuit until it ends. The streams are taken by value, so they stay
// alive even when this runs detached from the coroutine that started it.
Task<void> pipe(StreamPtr from, StreamPtr to) {
  std::array<std::uint8_t, 16 * 1024> buffer{};
  while (true) {
    auto n = co_await from->readSome(buffer);
    if (!n) {
      // A failed read is passed on as a reset, so the far end does not mistake a broken circuit
      // for a normal end.
      to->reset();
      co_return;
    }
    // Zero bytes mean that the sender has finished. Only the write side of the other stream is
    // closed, so the opposite direction can go on.
    if (*n == 0) {
      Status closed = co_await to->closeWrite();
      (void)closed;
      co_return;
    }
    Status written = co_await to->write(ByteView(buffer.data(), *n));
    if (!written) {
      // What is read can no longer be delivered, so the source is reset to stop its sender.
      from->reset();
      co_return;
    }
  }
}

// A relay for the tests: answers a HOP by opening a STOP stream to the
// destination over an existing connection and piping the two streams.
Task<void> serveHop(std::shared_ptr<Host> host, ProtocolStream incoming) {
  StreamPtr source = incoming.stream;
  auto body = co_await readMessage(*source);
  auto decoded = body ? decodeMessage(*body) : Decoded{};
  // body is tested first: when the read failed, decoded is only a default value and says nothing
  // about a message.
  if (!body || !decoded.ok() || decoded.message.type != MessageType::kHop || !decoded.message.dst) {
    source->reset();
    co_return;
  }
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await host->newStream(decoded.message.dst->id, std::move(protocols));
  if (!opened) {
    Status sent = co_await send(*source, statusMessage(StatusCode::kHopNoConnToDst));
    (void)sent;
    source->reset();
    co_return;
  }
  StreamPtr destination = opened->stream;
  RelayMessage stop;
  stop.type = MessageType::kStop;
  // The source is the peer at the other end of the connection, not the one the request claims to
  // come from.
  stop.src = RelayPeer{incoming.connection.remotePeer, {}};
  stop.dst = decoded.message.dst;
  Status sent = co_await send(*destination, stop);
  Result<Bytes> answer = sent.error();
  // An answer is awaited only if the request went out; otherwise answer keeps the error of the
  // send.
  if (sent) answer = co_await readMessage(*destination);
  auto status = answer ? decodeMessage(*answer) : Decoded{};
  // 100 is the success code; an answer without a code counts as a refusal too.
  if (!answer || !status.ok() || status.message.code != 100) {
    // The destination's own code is handed on, so the dialer learns why it was refused; 400 stands
    // in when there is none.
    const std::int32_t code = status.message.code.value_or(400);
    Status relayed = co_await send(*source, statusMessage(static_cast<StatusCode>(code)));
    if (relayed) relayed = co_await source->closeWrite();
    if (!relayed) source->reset();
    destination->reset();
    co_return;
  }
  // Success has to be sent before any piping starts, because the dialer reads one status message
  // first and takes what follows as circuit data.
  sent = co_await send(*source, statusMessage(StatusCode::kSuccess));
  if (!sent) {
    destination->reset();
    co_return;
  }
  // The two directions must run at the same time, so one is spawned and the other awaited here.
  // The spawned one holds its own stream pointers and may outlast this coroutine.
  boost::asio::co_spawn(host->executor(), pipe(destination, source), boost::asio::detached);
  co_await pipe(source, destination);
}

HostConfig relayingConfig(const std::string& agent, bool listenOnCircuit,
                          LogCapture* log = nullptr) {
  HostConfig config = testConfig(agent, log);
  // Both transports are needed: the circuit runs over an ordinary TCP connection to the relay.
  config.transports = {tcpTransport(), relayTransport()};
  // Added to the listen addresses that testConfig set, so the node stays reachable directly as
  // well.
  if (listenOnCircuit) config.listenAddrs.push_back(circuitListenAddress());
  return config;
}

// Gives each test a running relay whose hop requests are answered by serveHop. Tests start their
// own nodes and reach one through the relay with the address from circuitTo.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started from the plain test configuration, without the relay transport, so the handler for
    // the relay protocol is the one installed below.
    relay_ = startHost(testConfig("test-relay"));
    auto installed = onIo<int>(*relay_, [](std::shared_ptr<Host> host) -> Task<Result<int>> {
      // The host stores the handler, so a shared pointer captured in it would make the host keep
      // itself alive.
      std::weak_ptr<Host> weak = host;
      host->setStreamHandler(std::string(kProtocolId), [weak](ProtocolStream incoming) {
        return serveHop(weak.lock(), std::move(incoming));
      });
      // The value is a dummy; only whether the call succeeded is looked at.
      co_return 0;
    });
    ASSERT_TRUE(installed) << installed.message();
  }

  // "<relay>/p2p/<relay>/p2p-circuit/p2p/<target>"
  Multiaddr circuitTo(const PeerId& target) {
    return *Multiaddr::parse(p2p::testing::listenAddress(*relay_).toString() + "/p2p/" +
                             relay_->peerId().toBase58() + "/p2p-circuit/p2p/" + target.toBase58());
  }

  // Connections as the given node sees them. A failed query also gives an empty list, so tests
  // that expect a connection assert the size before they index.
  std::vector<ConnectionInfo> connectionsOf(HostFacade& facade, const PeerId& peer) {
    auto found = onIo<std::vector<ConnectionInfo>>(
        facade, [peer](std::shared_ptr<Host> host) -> Task<Result<std::vector<ConnectionInfo>>> {
          co_return host->connections(peer);
        });
    return found ? *found : std::vector<ConnectionInfo>{};
  }

  std::unique_ptr<HostFacade> relay_;
};

TEST_F(RelayTest, DialsThroughTheRelayAndPingsBothWays) {
  LogCapture targetLog;
  auto target = startHost(relayingConfig("target", true, &targetLog));
  auto dialer = startHost(relayingConfig("dialer", false));
  // The target keeps a connection to the relay, as a peer behind a NAT would.
  ASSERT_TRUE(target->connect(relay_->peerId(), {p2p::testing::listenAddress(*relay_)}));

  // The only address given is the circuit, so the connection cannot come about directly.
  Status connected = dialer->connect(target->peerId(), {circuitTo(target->peerId())});
  ASSERT_TRUE(connected) << connected.message();
  auto onDialer = connectionsOf(*dialer, target->peerId());
  ASSERT_EQ(onDialer.size(), 1u);
  EXPECT_TRUE(onDialer[0].relayed);
  EXPECT_EQ(onDialer[0].direction, Direction::kOutbound);
  // The target must see the same circuit mirrored: relayed as well, but inbound.
  auto onTarget = connectionsOf(*target, dialer->peerId());
  ASSERT_EQ(onTarget.size(), 1u);
  EXPECT_TRUE(onTarget[0].relayed);
  EXPECT_EQ(onTarget[0].direction, Direction::kInbound);
  EXPECT_TRUE(onTarget[0].remoteAddr.hasProtocol(proto::kP2pCircuit))
      << onTarget[0].remoteAddr.toString();

  // Each side pings in turn, so streams must open from the accepting end as well as from the
  // dialing one.
  auto there = dialer->ping(target->peerId());
  EXPECT_TRUE(there) << there.message();
  auto back = target->ping(dialer->peerId());
  EXPECT_TRUE(back) << back.message();

  // The circuit lives on the relay's stream: when the relay goes, so does it.
  ASSERT_TRUE(relay_->close());
  // The loss of the relay reaches each node in its own time, so the lists are polled instead of
  // read once.
  EXPECT_TRUE(
      mirl::testing::eventually([&] { return connectionsOf(*dialer, target->peerId()).empty(); }));
  EXPECT_TRUE(
      mirl::testing::eventually([&] { return connectionsOf(*target, dialer->peerId()).empty(); }));
}

TEST_F(RelayTest, TargetThatDoesNotListenOnCircuitsRefuses) {
  // It has the relay transport but no circuit listen address, so the stop request reaches it and
  // is refused.
  auto target = startHost(relayingConfig("target", false));
  auto dialer = startHost(relayingConfig("dialer", false));
  ASSERT_TRUE(target->connect(relay_->peerId(), {p2p::testing::listenAddress(*relay_)}));
  Status connected = dialer->connect(target->peerId(), {circuitTo(target->peerId())});
  ASSERT_FALSE(connected);
  // The text names the stop endpoint, so the target's refusal came through the relay; a relay
  // unable to open the stream would have answered kHopNoConnToDst.
  EXPECT_NE(connected.message().find("connection refused by stop endpoint"), std::string::npos)
      << connected.message();
}

TEST_F(RelayTest, CircuitAddressIsListenedOnButNotAdvertised) {
  auto node = startHost(relayingConfig("node", true));
  auto listening = onIo<std::pair<std::vector<Multiaddr>, std::vector<Multiaddr>>>(
      *node,
      [](std::shared_ptr<Host> host)
          -> Task<Result<std::pair<std::vector<Multiaddr>, std::vector<Multiaddr>>>> {
        // Both lists are taken in one call and so describe the same moment.
        co_return std::make_pair(host->listenAddresses(), host->advertisedAddresses());
      });
  ASSERT_TRUE(listening);
  const auto& [listen, advertised] = *listening;
  EXPECT_NE(std::find(listen.begin(), listen.end(), circuitListenAddress()), listen.end());
  EXPECT_EQ(std::find_if(advertised.begin(), advertised.end(),
                         [](const Multiaddr& a) { return a.hasProtocol(proto::kP2pCircuit); }),
            advertised.end());
  // Without this, an empty list would pass the check above for the wrong reason.
  EXPECT_FALSE(advertised.empty());
}

// What a peer gets when it sends its own relay messages to our node.
TEST_F(RelayTest, AnswersHopWithCantSpeakRelayAndMalformedWithItsStatus) {
  LogCapture nodeLog;
  auto node = startHost(relayingConfig("node", true, &nodeLog));
  // An ordinary node without the relay transport, so the test itself writes the messages and reads
  // the raw answers.
  auto peer = startHost(testConfig("peer"));
  ASSERT_TRUE(peer->connect(node->peerId(), {p2p::testing::listenAddress(*node)}));

  // A well-formed request naming a real peer, so the only ground for refusal is that the node is
  // no relay.
  RelayMessage hop;
  hop.type = MessageType::kHop;
  hop.src = RelayPeer{peer->peerId(), {}};
  hop.dst = RelayPeer{relay_->peerId(), {}};
  const Bytes hopBody = encodeMessage(hop);
  const Bytes junk{0x08, 0x09};  // type 9: no such message

  for (const auto& [body, expected] : {std::pair{hopBody, StatusCode::kHopCantSpeakRelay},
                                       std::pair{junk, StatusCode::kMalformedMessage}}) {
    const PeerId target = node->peerId();
    auto answer = onIo<std::int32_t>(
        *peer, [&, target](std::shared_ptr<Host> host) -> Task<Result<std::int32_t>> {
          std::vector<std::string> protocols{std::string(kProtocolId)};
          auto opened = co_await host->newStream(target, std::move(protocols));
          if (!opened) co_return opened.error();
          // Written as raw bytes rather than with send, because the junk body does not correspond
          // to any RelayMessage.
          Status sent = co_await writeDelimited(*opened->stream, body, kMaxMessageBytes);
          if (!sent) co_return sent.error();
          auto reply = co_await readMessage(*opened->stream);
          // The one answer is all that is wanted, so the stream is dropped before the reply is
          // examined, whether or not reading it worked.
          opened->stream->reset();
          if (!reply) co_return reply.error();
          auto decoded = decodeMessage(*reply);
          // The answer must decode and carry a code; anything else ends as an error, which the
          // assertion below reports.
          if (!decoded.ok() || !decoded.message.code) co_return makeError("no status");
          co_return *decoded.message.code;
        });
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(*answer, static_cast<std::int32_t>(expected));
  }
  // The refusals must also leave a warning in the node's own log, not just an answer to the peer.
  EXPECT_TRUE(nodeLog.contains(LogLevel::kWarning, "relay: dropped a request from"));
}

}  // namespace
}  // namespace p2p::relay
