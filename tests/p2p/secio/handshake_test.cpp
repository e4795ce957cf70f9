/*
 * Runs the handshake over loopback TCP and then uses the secure streams that come out of it. The
 * fixture's connect starts both sides as coroutines and runAll drives them together, because each
 * side waits for messages from the other. The failure tests put a TamperStream under one side, or
 * a mirror or a prepared script in place of the peer, and look for a piece of the error text.
 * Results travel through reference parameters of the coroutines, so a test reads them only after
 * runAll has returned.
 */
#include "p2p/secio/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <string>

#include "p2p/secio/algorithms.hpp"
#include "p2p/secio/length_prefix.hpp"
#include "p2p/secio/messages.hpp"
#include "p2p/secio/secio_test_support.hpp"

namespace p2p::secio {
namespace {

using testing::loopbackPair;
using testing::runAll;
using testing::TamperStream;

PrivateKey newKey() {
  auto key = PrivateKey::generateEd25519();
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

// Random content makes a lost, repeated or misplaced chunk show up in a comparison, which a
// constant fill could hide.
Bytes randomBytes(std::size_t size) {
  Bytes out(size);
  RAND_bytes(out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes lengthPrefixed(const Bytes& body) {
  return withLengthPrefix(body);
}

// The left operand is taken by value, so it can be extended and returned without touching the
// caller's bytes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Wraps secioHandshake in a Task<void>, the form runAll takes. The stream, key and expected id are
// passed by value so that the coroutine frame owns them while it is suspended; out is a reference
// and has to outlive the run.
Task<void> shake(Result<SecureConnection>& out, StreamPtr stream, PrivateKey key,
                 std::optional<PeerId> expected) {
  out = co_await secioHandshake(std::move(stream), std::move(key), std::move(expected));
}

// Reads until the end of the stream or an error.
Task<void> readAll(Stream& stream, Bytes& out, Status& status) {
  std::vector<std::uint8_t> buffer(100 * 1024);
  while (true) {
    auto n = co_await stream.readSome(buffer);
    if (!n) {
      status = n.error();
      co_return;
    }
    // Zero bytes mark the end of the stream. The status is left as the caller made it, so a
    // default Status, which counts as ok, means a clean end.
    if (*n == 0) co_return;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The data is only a view, so the caller's buffer must stay alive until runAll returns. Closing
// the write side is what lets the peer's readAll finish, while this side can still read.
Task<void> writeAndClose(Stream& stream, ByteView data, Status& status) {
  status = co_await stream.write(data);
  if (status) status = co_await stream.closeWrite();
}

Task<void> writeLastCloses(Stream& stream, ByteView data, Status& status, int& writersLeft) {
  status = co_await stream.write(data);
  // The writers share the counter and the last one to finish closes; closing after the own write
  // could cut the other writer off. A failed write counts down too, so the reader still gets its
  // end. The coroutines run on the one thread that calls runAll, so a plain int is enough.
  if (--writersLeft == 0) (void)co_await stream.closeWrite();
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own io_context
// and two new keys. A test may replace a key without affecting the others.
class SecioHandshake : public ::testing::Test {
 protected:
  // Fills a result until the handshake has written its own, so a side that did not finish reports
  // "not run".
  const Result<SecureConnection> kPending = makeError("not run");

  // Handshakes a (dialling, expecting expectedByA) with b over loopback TCP.
  std::pair<Result<SecureConnection>, Result<SecureConnection>> connect(
      StreamPtr a, StreamPtr b, std::optional<PeerId> expectedByA) {
    Result<SecureConnection> atA = kPending, atB = kPending;
    std::vector<Task<void>> tasks;
    tasks.push_back(shake(atA, std::move(a), keyA, std::move(expectedByA)));
    tasks.push_back(shake(atB, std::move(b), keyB, std::nullopt));
    // Both handshakes must run in the same call, since neither can finish alone. The return value
    // is not needed here: runAll records a test failure itself, and an unfinished side still holds
    // the pending error.
    runAll(io, std::move(tasks));
    return {std::move(atA), std::move(atB)};
  }

  boost::asio::io_context io;
  PrivateKey keyA = newKey();
  PrivateKey keyB = newKey();
  // Members are initialised in the order of declaration, so both ids have to stay below the keys
  // they are derived from.
  PeerId idA = PeerId::fromPublicKey(keyA.publicKey());
  PeerId idB = PeerId::fromPublicKey(keyB.publicKey());
};

TEST_F(SecioHandshake, PeersLearnEachOtherAndTalkBothWays) {
  // Repeated, so that both sides win the preference order at some point.
  for (int round = 0; round < 6; ++round) {
    auto [a, b] = loopbackPair(io);
    auto [atA, atB] = connect(a, b, idB);
    ASSERT_TRUE(atA.ok()) << atA.message();
    ASSERT_TRUE(atB.ok()) << atB.message();
    // Only A was told whom to expect. B passed nullopt and learns A's identity from the handshake
    // itself.
    EXPECT_EQ(atA->remotePeer, idB);
    EXPECT_EQ(atB->remotePeer, idA);
    EXPECT_TRUE(atA->remoteKey == keyB.publicKey());
    EXPECT_TRUE(atB->remoteKey == keyA.publicKey());

    const Bytes fromA = toBytes("ping " + std::to_string(round));
    const Bytes fromB = toBytes("pong " + std::to_string(round));
    Bytes gotAtA, gotAtB;
    Status sentA, sentB, readA, readB;
    std::vector<Task<void>> tasks;
    // All four tasks go into one run, because each readAll ends only once the opposite
    // writeAndClose has closed its direction.
    tasks.push_back(writeAndClose(*atA->stream, fromA, sentA));
    tasks.push_back(writeAndClose(*atB->stream, fromB, sentB));
    tasks.push_back(readAll(*atA->stream, gotAtA, readA));
    tasks.push_back(readAll(*atB->stream, gotAtB, readB));
    ASSERT_TRUE(runAll(io, std::move(tasks)));
    EXPECT_TRUE(sentA.ok() && sentB.ok() && readA.ok() && readB.ok());
    EXPECT_EQ(gotAtB, fromA);
    EXPECT_EQ(gotAtA, fromB);
  }
}

TEST_F(SecioHandshake, LargeTransfersBothWaysAtOnce) {
  auto [a, b] = loopbackPair(io);
  auto [atA, atB] = connect(a, b, std::nullopt);
  ASSERT_TRUE(atA.ok() && atB.ok());
  // Above the per-frame size and above the 8 MiB frame limit of a single write.
  const Bytes big = randomBytes(20 * 1024 * 1024 + 123);
  // The extra 7 and 123 bytes keep both sizes off round multiples, so a short last piece is
  // covered as well.
  const Bytes medium = randomBytes(3 * 1024 * 1024 + 7);
  Bytes gotAtA, gotAtB;
  Status sentA, sentB, readA, readB;
  std::vector<Task<void>> tasks;
  tasks.push_back(writeAndClose(*atA->stream, big, sentA));
  tasks.push_back(writeAndClose(*atB->stream, medium, sentB));
  tasks.push_back(readAll(*atA->stream, gotAtA, readA));
  tasks.push_back(readAll(*atB->stream, gotAtB, readB));
  ASSERT_TRUE(runAll(io, std::move(tasks), std::chrono::seconds(120)));
  EXPECT_TRUE(sentA.ok() && sentB.ok() && readA.ok() && readB.ok());
  // Comparing inside EXPECT_TRUE prints just the received size on failure, not the contents of a
  // buffer of many megabytes.
  EXPECT_TRUE(gotAtB == big) << gotAtB.size();
  EXPECT_TRUE(gotAtA == medium) << gotAtA.size();
}

TEST_F(SecioHandshake, ConcurrentWritersStayWhole) {
  auto [a, b] = loopbackPair(io);
  auto [atA, atB] = connect(a, b, std::nullopt);
  ASSERT_TRUE(atA.ok() && atB.ok());
  // Two writers at once, each larger than a frame: interleaved frames would
  // break the keystream order and fail the peer's MAC check.
  const Bytes first(3 * 1024 * 1024, 0x11), second(3 * 1024 * 1024 + 5, 0x22);
  Status sent1, sent2, read;
  Bytes got;
  int writersLeft = 2;
  std::vector<Task<void>> tasks;
  tasks.push_back(writeLastCloses(*atA->stream, first, sent1, writersLeft));
  tasks.push_back(writeLastCloses(*atA->stream, second, sent2, writersLeft));
  tasks.push_back(readAll(*atB->stream, got, read));
  ASSERT_TRUE(runAll(io, std::move(tasks)));
  EXPECT_TRUE(sent1.ok() && sent2.ok());
  ASSERT_TRUE(read.ok()) << read.message();
  // Either writer may get in first, so both orders are accepted; what may not happen is one write
  // splitting the other. The fill bytes 0x11 and 0x22 tell the two apart.
  Bytes inOrder = first, reversed = second;
  inOrder.insert(inOrder.end(), second.begin(), second.end());
  reversed.insert(reversed.end(), first.begin(), first.end());
  EXPECT_TRUE(got == inOrder || got == reversed) << got.size();
}

TEST_F(SecioHandshake, WrongExpectedPeerFailsBothSides) {
  auto [a, b] = loopbackPair(io);
  // A well-formed id that belongs to neither side, so the refusal comes from comparing identities
  // and not from parsing.
  const PeerId stranger = PeerId::fromPublicKey(newKey().publicKey());
  auto [atA, atB] = connect(a, b, stranger);
  ASSERT_FALSE(atA.ok());
  EXPECT_TRUE(contains(atA.message(), "wrong peer")) << atA.message();
  EXPECT_TRUE(contains(atA.message(), stranger.toBase58())) << atA.message();
  // B was given no id to expect, so its failure follows from A giving up on the connection.
  EXPECT_FALSE(atB.ok());
}

// Sends back whatever arrives, like a mirror in the network.
Task<void> reflect(StreamPtr stream) {
  std::vector<std::uint8_t> buffer(4096);
  while (true) {
    auto n = co_await stream->readSome(buffer);
    // runAll waits for this task too, so it has to return once the refused side drops the
    // connection, whether that shows as an end or as an error.
    if (!n || *n == 0) co_return;
    if (!co_await stream->write(ByteView(buffer).first(*n))) co_return;
  }
}

TEST_F(SecioHandshake, SelfConnectionsAreRefused) {
  {
    SCOPED_TRACE("another node with our key");
    // Replaces the fixture's key for the rest of this test. idB still belongs to the old key,
    // which does no harm as no id is compared here.
    keyB = keyA;
    auto [a, b] = loopbackPair(io);
    auto [atA, atB] = connect(a, b, std::nullopt);
    ASSERT_FALSE(atA.ok());
    ASSERT_FALSE(atB.ok());
    EXPECT_TRUE(contains(atA.message(), "dialed to self")) << atA.message();
    EXPECT_TRUE(contains(atB.message(), "dialed to self")) << atB.message();
  }
  {
    SCOPED_TRACE("our own proposal reflected back");
    auto [a, b] = loopbackPair(io);
    Result<SecureConnection> result = kPending;
    std::vector<Task<void>> tasks;
    tasks.push_back(shake(result, a, keyA, std::nullopt));
    tasks.push_back(reflect(b));
    ASSERT_TRUE(runAll(io, std::move(tasks)));
    ASSERT_FALSE(result.ok());
    // A mirror returns the nonce along with the key, and the text looked for names both.
    EXPECT_TRUE(contains(result.message(), "same key and nonce")) << result.message();
  }
}

TEST_F(SecioHandshake, TamperedHandshakeIsDetectedByThePeer) {
  struct Case {
    const char* what;
    int write;  // 0 proposal, 1 exchange, 2 the encrypted nonce
    std::size_t fromEnd;
    const char* error;
  };
  // The distances follow from the layout. The exchange ends in a 64-byte signature at distances 0
  // to 63, preceded by its length and tag bytes at 64 and 65, so 66 is the last byte of the point.
  // In the nonce frame the 32-byte MAC covers distances 0 to 31, so 33 falls into the ciphertext.
  const Case cases[] = {
      {"proposal", 0, 0, "bad signature"},
      {"exchange signature", 1, 0, "bad signature"},
      {"ephemeral key", 1, 66, "bad signature"},  // last byte of the point
      {"nonce frame MAC", 2, 0, "MAC verification failed"},
      {"nonce frame ciphertext", 2, 33, "MAC verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = loopbackPair(io);
    auto tamper = std::make_shared<TamperStream>(a);
    // Has to be set before connect, because the stream counts its writes from the first handshake
    // message. The wrapper sits on A's end, so it spoils what A sends and the expected error shows
    // up at B.
    tamper->flipOnWrite(c.write, c.fromEnd);
    auto [atA, atB] = connect(tamper, b, std::nullopt);
    // Each side's handshake ends once it has sent its echo of the peer's
    // nonce; the echo it receives is checked by its first read, before any
    // byte is handed out. So a side whose exchange or echo was spoiled in
    // transit may finish, and fails on its first read.
    auto firstRead = [&](Result<SecureConnection>& side) {
      Bytes got;
      Status readStatus;
      std::vector<Task<void>> tasks;
      tasks.push_back(readAll(*side->stream, got, readStatus));
      EXPECT_TRUE(runAll(io, std::move(tasks)));
      EXPECT_TRUE(got.empty());
      return readStatus;
    };
    // The altered proposal still decodes, as the error expected at B is a bad signature and not a
    // malformed message. A must fail in this case as well, with no stream left to read from.
    if (c.write == 0) {
      EXPECT_FALSE(atA.ok());
    }
    // Whether A finished depends on how far it got before B refused, and its stream exists only if
    // it did.
    if (c.write == 1 && atA.ok()) {
      EXPECT_FALSE(firstRead(atA).ok());
    }
    // For the first two messages B notices the damage within the handshake. It then has no stream
    // to read, so the checks on the first read are skipped.
    if (c.write < 2) {
      ASSERT_FALSE(atB.ok());
      EXPECT_TRUE(contains(atB.message(), c.error)) << atB.message();
      continue;
    }
    ASSERT_TRUE(atB.ok()) << atB.message();
    const Status readStatus = firstRead(atB);
    ASSERT_FALSE(readStatus.ok());
    EXPECT_TRUE(contains(readStatus.message(), c.error)) << readStatus.message();
  }
}

TEST_F(SecioHandshake, BadFramesAfterTheHandshakeBreakTheChannel) {
  struct Case {
    const char* what;
    bool flipFirstDataFrame;
    Bytes raw;  // sent below the secure layer instead
    const char* error;
  };
  // Lengths are four bytes, highest first. 0x00800001 is 8388609, one more than 8 MiB. The forged
  // frame announces 0x30 = 48 bytes and delivers them, enough for a 32-byte MAC and 16 of
  // ciphertext, so it gets past the length checks and fails at the MAC. The truncated one
  // announces 256 bytes and delivers 3.
  const Case cases[] = {
      {"flipped MAC", true, {}, "MAC verification failed"},
      {"length above 8 MiB", false, {0x00, 0x80, 0x00, 0x01}, "exceeds the limit"},
      {"frame shorter than a MAC",
       false,
       {0x00, 0x00, 0x00, 0x03, 1, 2, 3},
       "shorter than its MAC"},
      {"forged frame", false, Bytes{0x00, 0x00, 0x00, 0x30} + Bytes(0x30, 0x42), "MAC"},
      {"truncated frame", false, {0x00, 0x00, 0x01, 0x00, 1, 2, 3}, "truncated frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = loopbackPair(io);
    auto tamper = std::make_shared<TamperStream>(a);
    // Writes 0 to 2 are the handshake's proposal, exchange and encrypted nonce, so write 3 is the
    // first data frame.
    if (c.flipFirstDataFrame) tamper->flipOnWrite(3, 0);
    auto [atA, atB] = connect(tamper, b, std::nullopt);
    ASSERT_TRUE(atA.ok() && atB.ok());
    Status sent, readStatus;
    Bytes got;
    std::vector<Task<void>> tasks;
    if (c.flipFirstDataFrame) {
      tasks.push_back(writeAndClose(*atA->stream, asBytes("hello"), sent));
    } else {
      // The lambda captures nothing and takes parameters instead. A coroutine keeps its parameters
      // in its own frame, while captures would vanish with the temporary lambda before the task
      // runs.
      tasks.push_back([](TamperStream& t, ByteView raw, Status& st) -> Task<void> {
        st = co_await t.writeRaw(raw);
        // The close ends the stream inside the announced frame. Without it, the truncated case
        // would leave the reader waiting for the remaining bytes.
        if (st) st = co_await t.closeWrite();
      }(*tamper, c.raw, sent));
    }
    tasks.push_back(readAll(*atB->stream, got, readStatus));
    ASSERT_TRUE(runAll(io, std::move(tasks)));
    EXPECT_TRUE(got.empty());
    ASSERT_FALSE(readStatus.ok());
    EXPECT_TRUE(contains(readStatus.message(), c.error)) << readStatus.message();
    // The channel stays broken.
    std::array<std::uint8_t, 8> buffer{};
    // This starts as an error, so the assertion on runAll is what shows that the second read
    // really came to an end.
    Result<std::size_t> again = makeError("not run");
    std::vector<Task<void>> more;
    more.push_back(
        [](Stream& s, std::span<std::uint8_t> buf, Result<std::size_t>& out) -> Task<void> {
          out = co_await s.readSome(buf);
        }(*atB->stream, buffer, again));
    ASSERT_TRUE(runAll(io, std::move(more)));
    EXPECT_FALSE(again.ok());
  }
}

// Sends fixed bytes, closes its sending side and then drains whatever arrives. Leaving at once
// with unread data could reset the connection, and the handshake might then fail for that reason
// instead of the one the script provokes.
Task<void> scriptedPeer(StreamPtr stream, Bytes script) {
  if (!script.empty() && !co_await stream->write(script)) co_return;
  (void)co_await stream->closeWrite();
  std::vector<std::uint8_t> buffer(4096);
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n || *n == 0) co_return;
  }
}

TEST_F(SecioHandshake, MalformedOrTruncatedHandshakesFail) {
  // Builds a framed proposal from the three parts that the cases vary, with the regular curve and
  // hash lists. A case can so spoil one part and keep the others acceptable.
  auto proposal = [&](std::size_t nonceSize, Bytes pubkey, std::string ciphers) {
    return lengthPrefixed(
        encodePropose({Bytes(nonceSize, 0x33), std::move(pubkey), std::string(kExchanges),
                       std::move(ciphers), std::string(kHashes)}));
  };
  // The script speaks with keyB while the side under test uses keyA, so the check against
  // self-connections does not get in the way.
  const Bytes ourKey = keyB.publicKey().marshal();
  const Bytes validProposal = proposal(16, ourKey, std::string(kCiphers));
  struct Case {
    const char* what;
    Bytes script;
    const char* error;
  };
  // Each script has to pass the checks that come before the one it aims at, which is why the
  // exchange cases begin with a valid proposal. The truncated proposal announces 0x64 = 100 bytes
  // and sends 10. In the garbage exchange, 0x0a opens field 1 and 0x50 announces 80 bytes that do
  // not follow. The unsigned exchange decodes, with a signature of 64 zero bytes, and is refused
  // only when that is verified.
  const Case cases[] = {
      {"closed at once", {}, "closed during the handshake"},
      {"partial length", {0x00, 0x00}, "inside a length prefix"},
      {"truncated proposal", Bytes{0x00, 0x00, 0x00, 0x64} + Bytes(10, 1), "truncated frame"},
      {"huge length", {0x7f, 0xff, 0xff, 0xff}, "exceeds the limit"},
      {"garbage proposal", lengthPrefixed({0xff, 0xff, 0xff}), "malformed Propose"},
      {"empty proposal", lengthPrefixed({}), "lacks a field"},
      {"short nonce", proposal(8, ourKey, std::string(kCiphers)), "nonce"},
      {"bad public key", proposal(16, {0x08, 0x09, 0x12, 0x01, 0x00}, std::string(kCiphers)),
       "public key"},
      {"no common cipher", proposal(16, ourKey, "Blowfish"), "no algorithm in common"},
      {"proposal, then nothing", validProposal, "closed during the handshake"},
      {"garbage exchange", validProposal + lengthPrefixed({0x0a, 0x50}), "malformed Exchange"},
      {"unsigned exchange",
       validProposal + lengthPrefixed(encodeExchange({Bytes(65, 4), Bytes(64)})), "bad signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = loopbackPair(io);
    Result<SecureConnection> result = kPending;
    std::vector<Task<void>> tasks;
    tasks.push_back(shake(result, a, keyA, std::nullopt));
    tasks.push_back(scriptedPeer(b, c.script));
    ASSERT_TRUE(runAll(io, std::move(tasks)));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(contains(result.message(), c.error)) << result.message();
  }
}

}  // namespace
}  // namespace p2p::secio
