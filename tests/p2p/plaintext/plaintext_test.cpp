// "/plaintext/2.0.0": the Exchange decoder's refusals, the handshake on a
// loopback socket (each side learns the other; a forged or unexpected
// identity ends it) and hosts that use it in place of secio.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "p2p/host/host_test_support.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/plaintext/exchange.hpp"
#include "p2p/plaintext/handshake.hpp"
#include "p2p/secio/secio_test_support.hpp"

namespace p2p::plaintext {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using secio::testing::loopbackPair;
using secio::testing::runAll;

PrivateKey newKey() {
  auto key = PrivateKey::generateEd25519();
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(PlaintextExchangeTest, DecodesItsOwnAndRefusesWhatDoesNotHoldTogether) {
  const PrivateKey key = newKey();
  const PrivateKey other = newKey();
  const PeerId id = PeerId::fromPublicKey(key.publicKey());
  const Bytes record = key.publicKey().marshal();

  // The round trip comes first, so that the refusals below cannot be explained by a decoder that
  // accepts nothing.
  auto decoded = decodeExchange(encodeExchange(key.publicKey()));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->peer, id);
  EXPECT_EQ(decoded->key, key.publicKey());

  struct Case {
    const char* name;
    Bytes body;
    const char* error;
  };
  const Bytes otherId = PeerId::fromPublicKey(other.publicKey()).bytes();
  // A length-delimited field that announces 255 bytes (0xff 0x01 as a varint) with none following.
  const std::array<std::uint8_t, 3> notProtobuf{0x0a, 0xff, 0x01};
  // Each body breaks one thing and leaves the rest as good as it can. The ID that is no multihash
  // announces 32 digest bytes (0x20) and brings two. In the last one the key record alone fills
  // kMaxExchangeBytes, so the ID and the field headers push the body over the bound.
  const Case cases[] = {
      {"id of another key", encodeRawExchange(otherId, record), "is not the ID of the key"},
      {"no id", encodeRawExchange({}, record), "without peer ID"},
      {"no key", encodeRawExchange(id.bytes(), {}), "without key"},
      {"key record garbage", encodeRawExchange(id.bytes(), toBytes("not a key")), "bad public key"},
      {"id not a multihash", encodeRawExchange(toBytes("\x12\x20zz"), record), "bad peer ID"},
      {"not protobuf", Bytes(notProtobuf.begin(), notProtobuf.end()), "malformed"},
      {"too large", encodeRawExchange(id.bytes(), Bytes(kMaxExchangeBytes, 1)), "too large"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto refused = decodeExchange(test.body);
    ASSERT_FALSE(refused.ok());
    // The kind is the same for all cases, so the message text is what tells which check refused
    // the body.
    EXPECT_TRUE(refused.is(ErrorKind::kMalformed));
    EXPECT_TRUE(contains(refused.message(), test.error)) << refused.message();
  }
}

// Turns the handshake into a Task<void>, so that it can run in one list with other tasks. The
// result goes through out, which has to outlive the run.
Task<void> shake(Result<SecureConnection>& out, StreamPtr stream, PrivateKey key,
                 std::optional<PeerId> expected) {
  out = co_await handshake(std::move(stream), std::move(key), std::move(expected));
}

// Sends `body` as the peer's Exchange and reads whatever comes back.
Task<void> sendRaw(StreamPtr stream, Bytes body) {
  // The sender's own bound is doubled: the oversized case is larger than kMaxExchangeBytes and
  // must still leave here, so that the receiving side is the one to refuse it.
  Status sent = co_await writeDelimited(*stream, body, kMaxExchangeBytes * 2);
  EXPECT_TRUE(sent.ok());
  std::array<std::uint8_t, 4096> sink{};
  // Discards what the handshake sends. This task ends only when the stream ends or fails, so a
  // handshake that refused the peer but left the stream open would keep it waiting.
  while (true) {
    auto n = co_await stream->readSome(sink);
    if (!n || *n == 0) break;
  }
}

TEST(PlaintextHandshakeTest, EachSideLearnsTheOtherAndBytesAfterTheExchangeArriveWhole) {
  asio::io_context io;
  auto [a, b] = loopbackPair(io);
  const PrivateKey keyA = newKey();
  const PrivateKey keyB = newKey();
  const PeerId idA = PeerId::fromPublicKey(keyA.publicKey());
  const PeerId idB = PeerId::fromPublicKey(keyB.publicKey());
  // Starts as an error, so a handshake that never stored its result cannot pass for a success.
  Result<SecureConnection> atA = makeError("not run");
  Result<SecureConnection> atB = makeError("not run");
  std::vector<Task<void>> tasks;
  // Side a names the peer it wants, as a dialler does; side b passes no expectation and has to
  // learn who a is from the Exchange alone.
  tasks.push_back(shake(atA, a, keyA, idB));
  tasks.push_back(shake(atB, b, keyB, std::nullopt));
  ASSERT_TRUE(runAll(io, std::move(tasks)));
  ASSERT_TRUE(atA.ok()) << atA.message();
  ASSERT_TRUE(atB.ok()) << atB.message();
  EXPECT_EQ(atA->remotePeer, idB);
  EXPECT_EQ(atA->remoteKey, keyB.publicKey());
  EXPECT_EQ(atB->remotePeer, idA);

  // The handshake took no byte past the Exchange: what follows is intact.
  Bytes got(5);
  Status read = makeError("not run");
  // The lambda captures by reference and its coroutine reaches those captures through the lambda
  // object, so it is a named local that lives until runAll has finished.
  auto writeThenRead = [&]() -> Task<void> {
    Status sent = co_await atA->stream->write(toBytes("hello"));
    EXPECT_TRUE(sent.ok());
    // Waits for exactly the five bytes of got; had the handshake swallowed any of them, this read
    // could not complete with "hello".
    read = co_await readExact(*atB->stream, got);
  };
  std::vector<Task<void>> more;
  more.push_back(writeThenRead());
  ASSERT_TRUE(runAll(io, std::move(more)));
  EXPECT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(toString(got), "hello");
}

TEST(PlaintextHandshakeTest, RefusesAForgedIdentityTheWrongPeerAndOurOwnKey) {
  const PrivateKey ours = newKey();
  const PrivateKey theirs = newKey();
  const PrivateKey stranger = newKey();
  const PeerId theirId = PeerId::fromPublicKey(theirs.publicKey());
  const PeerId strangerId = PeerId::fromPublicKey(stranger.publicKey());
  struct Case {
    const char* name;
    Bytes peerSends;
    std::optional<PeerId> expected;
    const char* error;
  };
  // The first peer pairs its own key with a stranger's ID. The second is honest, but not the one
  // we asked for. The third presents our own key, which is refused even with no expected peer.
  const Case cases[] = {
      {"id of another key", encodeRawExchange(strangerId.bytes(), theirs.publicKey().marshal()),
       std::nullopt, "is not the ID of the key"},
      {"not the peer dialled", encodeExchange(theirs.publicKey()), strangerId, "expected"},
      {"our own key", encodeExchange(ours.publicKey()), std::nullopt, "our own key"},
      {"oversized", encodeRawExchange(theirId.bytes(), Bytes(kMaxExchangeBytes + 1, 7)),
       std::nullopt, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    asio::io_context io;
    auto [a, b] = loopbackPair(io);
    Result<SecureConnection> result = makeError("not run");
    std::vector<Task<void>> tasks;
    tasks.push_back(shake(result, a, ours, test.expected));
    tasks.push_back(sendRaw(b, test.peerSends));
    // Both tasks have to end: the handshake with its refusal and sendRaw with the end of the
    // stream.
    ASSERT_TRUE(runAll(io, std::move(tasks)));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(contains(result.message(), test.error)) << result.message();
  }
}

TEST(PlaintextHostTest, HostsConnectOverPlaintextAndASecioOnlyPeerIsRefused) {
  using p2p::testing::listenAddress;
  using p2p::testing::startHost;
  using p2p::testing::testConfig;
  auto plainConfig = [](const std::string& agent) {
    HostConfig config = testConfig(agent);
    // Replaces the whole list, so plaintext is all these hosts offer. The secioOnly host keeps the
    // list from testConfig, which leaves the two kinds nothing in common.
    config.security = {security()};
    return config;
  };
  auto a = startHost(plainConfig("plain-a"));
  auto b = startHost(plainConfig("plain-b"));
  auto secioOnly = startHost(testConfig("secio-only"));
  ASSERT_TRUE(a && b && secioOnly);

  auto connected = a->connect(b->peerId(), {listenAddress(*b)});
  ASSERT_TRUE(connected.ok()) << connected.message();
  EXPECT_TRUE(a->ping(b->peerId()).ok());
  // b never dialled a: it knows a's ID from the incoming handshake and pings over that same
  // connection.
  EXPECT_TRUE(b->ping(a->peerId()).ok());

  // The dialled peer must be the one answering.
  auto wrong = a->connect(secioOnly->peerId(), {listenAddress(*b)});
  // The address leads to b while the ID asked for is secioOnly's, so b's genuine identity is the
  // wrong one.
  EXPECT_FALSE(wrong.ok());

  // No common security protocol: negotiation fails, nothing hangs.
  auto refused = a->connect(secioOnly->peerId(), {listenAddress(*secioOnly)});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(contains(refused.message(), "security negotiation")) << refused.message();

  HostConfig none = testConfig("none");
  none.security.clear();
  // With an empty security list a host must fail to start rather than run without any protocol.
  EXPECT_FALSE(HostFacade::start(std::move(none)).ok());
}

}  // namespace
}  // namespace p2p::plaintext
