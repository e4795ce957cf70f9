// Hostile peers against a real node process below pubsub: DHT servers that
// answer the node's lookups with junk, too many peers, huge messages or not
// at all; relay streams that ask the node to relay or bring circuits to
// nowhere; AutoNAT servers with junk or lying answers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "hostile/attacked_node.hpp"
#include "hostile/attacker.hpp"
#include "p2p/autonat/autonat_message.hpp"
#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/relay/relay_message.hpp"

namespace mirl::testing {
namespace {

namespace asio = boost::asio;

// Reads what the node still sends until it ends or resets the stream.
p2p::Task<void> drain(p2p::StreamPtr stream) {
  std::array<std::uint8_t, 4096> chunk{};
  while (true) {
    auto got = co_await stream->readSome(chunk);
    if (!got) co_return;
    if (*got == 0) break;
  }
  (void)co_await stream->closeWrite();
}

// Our DHT server's side of one request: held until `released`, then answered
// with `answer` (nothing when it is empty).
struct KadScript {
  std::atomic<bool> released{false};
  std::atomic<int> requests{0};
  std::atomic<int> ended{0};  // streams the node ended or reset after our part
  std::function<p2p::Bytes(const p2p::kad::Message&)> answer;
};

p2p::StreamHandler kadServer(std::shared_ptr<KadScript> script) {
  return [script](p2p::ProtocolStream opened) -> p2p::Task<void> {
    p2p::StreamPtr stream = opened.stream;
    p2p::BufferedReader reader(*stream);
    auto request = co_await p2p::kad::readMessage(reader, p2p::kad::kMaxMessageSize);
    if (!request || request->kind != p2p::kad::MessageRead::Kind::kMessage) {
      stream->reset();
      co_return;
    }
    ++script->requests;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!script->released) {
      timer.expires_after(20ms);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (script->answer) {
      const p2p::Bytes bytes = script->answer(request->message);
      auto written = co_await stream->write(bytes);
      (void)written;
    }
    co_await drain(stream);
    ++script->ended;
  };
}

p2p::Bytes randomBytes(std::size_t size, std::mt19937_64& random) {
  p2p::Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::string addressOf(Attacker& peer) {
  auto addresses = peer.host().listenAddresses();
  EXPECT_TRUE(addresses && !addresses->empty());
  return addresses->front().toString() + "/p2p/" + peer.id().toBase58();
}

// A length prefix announcing `size` bytes, and that many bytes.
p2p::Bytes oversized(std::size_t size) {
  p2p::Bytes bytes = p2p::encodeVarint(size);
  bytes.resize(bytes.size() + size, 0x0a);
  return bytes;
}

using LayerAttack = AttackedNode;

// The node is a DHT client: its start-up refresh asks the DHT servers it is
// connected to, here the attacker it was pointed at with -d. The attacker
// holds that request until the honest peer has joined and the baseline is
// taken, then answers as the case says.
TEST_F(LayerAttack, DhtAnswersThatAreJunkHugeOrMissingCostTheNodeNothing) {
  struct Case {
    std::string name;
    std::function<p2p::Bytes(const p2p::kad::Message&)> answer;
    std::size_t logLines;
    long maxGrowthKiB;  // the answer as read and decoded, and ASan's 4 MiB quarantine
  };
  std::mt19937_64 random(11);
  const std::vector<Case> cases{
      {"junk bytes",
       [&](const p2p::kad::Message&) { return p2p::frameDelimited(p2p::Bytes(4000, 0xff)); }, 1,
       16 * 1024},
      {"10000 closer peers",
       [&](const p2p::kad::Message& request) {
         p2p::kad::Message reply{request.type, 0, request.key, std::nullopt, {}, {}};
         for (int i = 0; i < 10000; ++i) {
           reply.closerPeers.push_back(
               {randomBytes(34, random), {randomBytes(8, random)}, p2p::kad::ConnectionType{}});
         }
         return p2p::kad::frameMessage(reply);
       },
       1, 24 * 1024},
      {"200 peers with 16 junk addresses of 1 KiB each",
       [&](const p2p::kad::Message& request) {
         p2p::kad::Message reply{request.type, 0, request.key, std::nullopt, {}, {}};
         for (int i = 0; i < 200; ++i) {
           const auto key = p2p::PrivateKey::generateEd25519();
           p2p::kad::PeerInfo peer{p2p::PeerId::fromPublicKey(key->publicKey()).bytes(),
                                   {},
                                   p2p::kad::ConnectionType{}};
           for (int a = 0; a < 16; ++a) peer.addrs.push_back(randomBytes(1024, random));
           reply.closerPeers.push_back(std::move(peer));
         }
         return p2p::kad::frameMessage(reply);
       },
       0, 32 * 1024},
      {"a message over 4 MiB",
       [](const p2p::kad::Message&) { return oversized(p2p::kad::kMaxMessageSize + 1024 * 1024); },
       1, 24 * 1024},
      {"no answer (the node's 10 s request limit)", nullptr, 0, 16 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<KadScript>();
    script->answer = c.answer;
    p2p::PeerId attacker;
    {
      Attacker peer;
      attacker = peer.id();
      peer.serve(std::string(p2p::kad::kProtocolId), kadServer(script));
      startNetwork({"-d", addressOf(peer)}, false);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(eventually([&] { return script->requests > 0; }, 20s)) << "never asked";
      const Baseline base = baseline();
      script->released = true;
      ASSERT_TRUE(eventually([&] { return script->ended > 0; }, 30s)) << "stream never ended";
      if (c.logLines > 0) {
        EXPECT_TRUE(node().waitForLog("kad: resetting stream to " + attacker.toBase58(), 20s));
      }
      peer.leave();
      expectRecovered(base, c.maxGrowthKiB, "DHT: " + c.name);
    }
    EXPECT_EQ(logLinesNaming(attacker), c.logLines) << node().log();
    beforePeer_.reset();
    nodes_.clear();
  }
}

// HOP requests (the node relays for nobody) and circuits whose inner
// connection sends garbage or nothing: one Error line per circuit, as for any
// failed inbound connection, and nothing left behind.
TEST_F(LayerAttack, RelayStreamsToNowhereAreRefusedOrDropped) {
  startNetwork();
  if (HasFatalFailure()) return;
  const std::string relayProtocol(p2p::relay::kProtocolId);
  auto request = [](p2p::relay::MessageType type, const p2p::PeerId& src, const p2p::PeerId& dst) {
    p2p::relay::RelayMessage message;
    message.type = type;
    message.src = p2p::relay::RelayPeer{src, {}};
    message.dst = p2p::relay::RelayPeer{dst, {}};
    return p2p::frameDelimited(p2p::relay::encodeMessage(message));
  };
  // The status the node answered with, or -1.
  auto statusOf = [](const p2p::Result<p2p::Bytes>& answer) -> int {
    if (!answer) return -1;
    auto length = p2p::decodeVarint(*answer);
    if (!length || length->length + length->value > answer->size()) return -1;
    auto decoded = p2p::relay::decodeMessage(
        p2p::ByteView(answer->data() + length->length, static_cast<std::size_t>(length->value)));
    return decoded.message.code.value_or(-1);
  };

  struct Case {
    std::string name;
    int circuits;
    std::optional<std::string> inner;  // what the circuit's inner connection sends
    bool hop;
  };
  const std::vector<Case> cases{
      {"20 HOP requests", 20, std::nullopt, true},
      {"12 circuits whose inner connection sends garbage", 12,
       "GET / HTTP/1.1\r\n" + std::string(200, 'x'), false},
      {"12 circuits whose inner connection stays silent", 12, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Baseline base = baseline();
    p2p::PeerId attacker;
    {
      Attacker peer;
      attacker = peer.id();
      ASSERT_TRUE(peer.connect(nodeAddress()));
      std::vector<p2p::StreamPtr> streams;
      for (int i = 0; i < c.circuits; ++i) {
        auto stream = peer.open(relayProtocol);
        ASSERT_NE(stream, nullptr);
        const auto type = c.hop ? p2p::relay::MessageType::kHop : p2p::relay::MessageType::kStop;
        ASSERT_TRUE(peer.write(stream, request(type, peer.id(), nodeId())));
        streams.push_back(stream);
      }
      for (auto& stream : streams) {
        if (c.hop) {
          EXPECT_EQ(statusOf(peer.readAll(stream)), 270);
          continue;
        }
        // The node accepts the circuit (status 100), then waits for a handshake.
        auto answer = peer.host().run<p2p::Bytes>(
            [stream](std::shared_ptr<p2p::Host>) -> p2p::Task<p2p::Result<p2p::Bytes>> {
              auto body = co_await p2p::readOneDelimited(*stream, p2p::relay::kMaxMessageBytes);
              if (!body) co_return body.error();
              co_return p2p::frameDelimited(*body);
            },
            10s);
        EXPECT_EQ(statusOf(answer), 100);
        if (c.inner) (void)peer.write(stream, p2p::toBytes(*c.inner));
      }
      if (c.inner) {
        EXPECT_TRUE(
            eventually([&] { return logLinesNaming(attacker) >= std::size_t(c.circuits); }, 20s));
      }
      streams.clear();  // before the host and its I/O context
      peer.leave();
    }
    expectRecovered(base, 16 * 1024, "relay: " + c.name);
    EXPECT_TRUE(eventually(
        [&] { return logLinesNaming(attacker) == (c.hop ? 0u : std::size_t(c.circuits)); }, 20s))
        << node().log();
  }
}

// The node asks AutoNAT servers among its peers; junk and oversized answers
// are dropped with one line, and one lying server cannot make it public.
TEST_F(LayerAttack, AutonatAnswersThatAreJunkOrLiesChangeNothing) {
  startNetwork();
  if (HasFatalFailure()) return;
  struct Case {
    std::string name;
    p2p::Bytes answer;
    std::size_t logLines;
  };
  p2p::autonat::DialResponse lie{0, "dialled you back, honestly", std::nullopt};
  const std::vector<Case> cases{
      {"junk bytes", p2p::frameDelimited(p2p::Bytes(500, 0xff)), 1},
      {"an answer over 64 KiB", oversized(p2p::autonat::kMaxMessageBytes + 1024), 1},
      {"OK without dialling back", p2p::frameDelimited(p2p::autonat::encodeDialResponse(lie)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Baseline base = baseline();
    p2p::PeerId attacker;
    {
      Attacker peer;
      attacker = peer.id();
      auto asked = std::make_shared<std::atomic<int>>(0);
      peer.serve(std::string(p2p::autonat::kProtocolId),
                 [asked, answer = c.answer](p2p::ProtocolStream opened) -> p2p::Task<void> {
                   p2p::StreamPtr stream = opened.stream;
                   auto request =
                       co_await p2p::readOneDelimited(*stream, p2p::autonat::kMaxMessageBytes);
                   if (!request) {
                     stream->reset();
                     co_return;
                   }
                   auto written = co_await stream->write(answer);
                   (void)written;
                   co_await drain(stream);
                   ++*asked;
                 });
      ASSERT_TRUE(peer.connect(nodeAddress()));
      ASSERT_TRUE(eventually([&] { return *asked > 0; }, 20s)) << "never asked";
      if (c.logLines > 0) {
        EXPECT_TRUE(node().waitForLog("autonat: ignoring the answer of " + attacker.toBase58()));
      }
      peer.leave();
    }
    expectRecovered(base, 16 * 1024, "AutoNAT: " + c.name);
    EXPECT_EQ(logLinesNaming(attacker), c.logLines) << node().log();
  }
  // Still private in its own eyes: a DHT client, which identify shows to a
  // new peer by not listing the DHT protocol; and it serves no AutoNAT.
  Attacker client;
  ASSERT_TRUE(client.connect(nodeAddress()));
  auto protocols = client.host().run<std::vector<std::string>>(
      [node = nodeId()](
          std::shared_ptr<p2p::Host> host) -> p2p::Task<p2p::Result<std::vector<std::string>>> {
        co_return host->peerStore().protocols(node);
      },
      10s);
  ASSERT_TRUE(protocols.ok());
  EXPECT_FALSE(protocols->empty());
  for (const auto& protocol : *protocols) {
    EXPECT_NE(protocol, std::string(p2p::kad::kProtocolId));
    EXPECT_NE(protocol, std::string(p2p::autonat::kProtocolId));
  }
  EXPECT_EQ(client.tryOpen(std::string(p2p::autonat::kProtocolId)), nullptr)
      << "the node serves AutoNAT";
}

}  // namespace
}  // namespace mirl::testing
