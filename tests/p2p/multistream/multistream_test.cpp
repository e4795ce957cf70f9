/*
 * Runs protocol negotiation between a dialer and a listener over loopback streams. Some tests pair
 * the real dialer with the real listener, while others script one side with raw messages to fix
 * the order in which things are said or to send bad input. Both sides are coroutines on one
 * io_context: one is usually spawned in the background, the other is driven by runTask, and a
 * short runFor may be needed before the background result can be read. The last test covers the
 * list encoding without a stream.
 */
#include "p2p/multistream/multistream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream_message.hpp"
#include "p2p/muxer/loopback.hpp"

namespace p2p::multistream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runTask;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Both results start as errors, so a side that never reports cannot pass for a success.
struct Outcome {
  Result<std::string> dialer = makeError("not run");
  Result<std::string> listener = makeError("not run");
  std::string afterNegotiation;  // what the listener read next
};

// The arguments are taken by value because the task is spawned and runs on after the calling
// expression has ended; the coroutine frame keeps them alive.
Task<Result<std::string>> dialAndSend(StreamPtr stream, std::vector<std::string> offers,
                                      std::string payload) {
  auto chosen = co_await selectProtocol(*stream, offers);
  if (chosen) {
    (void)co_await stream->write(asBytes(payload));
  } else {
    // The reset also frees the listener, which would otherwise go on waiting for another offer.
    stream->reset();  // what a caller does with a failed negotiation
  }
  co_return chosen;
}

// Runs both sides at once: the dialer is spawned and the listener awaited in place. They have to
// overlap, since each waits for messages from the other.
Task<Outcome> negotiatePair(testing::StreamPair pair, std::vector<std::string> offers,
                            std::vector<std::string> supported) {
  auto outcome = std::make_shared<Outcome>();
  auto executor = co_await asio::this_coro::executor;
  auto dialer = testing::spawnTask(executor, dialAndSend(pair.dialer, offers, "payload"));
  outcome->listener = co_await negotiate(*pair.listener, supported);
  if (outcome->listener) {
    // Seven bytes is the length of "payload". Had the negotiation read past its own last message,
    // these bytes would be missing or shifted.
    std::array<std::uint8_t, 7> rest{};
    auto got = co_await readExact(*pair.listener, rest);
    if (got) outcome->afterNegotiation = toString(rest);
  } else {
    pair.listener->reset();
  }
  asio::steady_timer pause(executor);
  // The spawned result offers nothing to await, so it is polled. Waiting on a timer gives the
  // thread back to the io_context, while a blocking sleep would stop the dialer as well.
  while (!dialer->has_value()) {
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  outcome->dialer = **dialer;
  co_return *outcome;
}

// The listener names mplex first but the dialer offers yamux earlier, so the outcome shows that
// the dialer's order decides. "/unknown/1.0.0" has to be refused before that without ending the
// talk.
TEST(Multistream, DialerGetsTheFirstOfferTheListenerSupports) {
  asio::io_context io;
  auto outcome = runTask(
      io, negotiatePair(testing::streamPair(io), {"/unknown/1.0.0", "/yamux/1.0.0", "/mplex/6.7.0"},
                        {"/mplex/6.7.0", "/yamux/1.0.0"}));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->dialer.ok()) << outcome->dialer.message();
  ASSERT_TRUE(outcome->listener.ok()) << outcome->listener.message();
  EXPECT_EQ(*outcome->dialer, "/yamux/1.0.0");
  EXPECT_EQ(*outcome->listener, "/yamux/1.0.0");
  // Bytes sent right after the negotiation belong to the next protocol.
  EXPECT_EQ(outcome->afterNegotiation, "payload");
}

TEST(Multistream, NoCommonProtocolFailsTheDialer) {
  asio::io_context io;
  auto outcome =
      runTask(io, negotiatePair(testing::streamPair(io), {"/a/1", "/b/1"}, {"/c/1"}), 10s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->dialer.ok());
  // The message must list what was offered, so that a failed dial can be understood from the error
  // alone.
  EXPECT_NE(outcome->dialer.message().find("none of /a/1, /b/1"), std::string::npos)
      << outcome->dialer.message();
  EXPECT_FALSE(outcome->listener.ok());  // the dialer hung up
}

// Writes the list through a reference, so the caller's vector must outlive the coroutine. The
// listener needs at least one protocol, because back() on an empty vector is undefined.
Task<Result<std::string>> listThenSelect(StreamPtr stream, std::vector<std::string>& listed) {
  auto protocols = co_await listProtocols(*stream);
  if (!protocols) co_return protocols.error();
  listed = *protocols;
  // Picking the last entry makes the listener go past its first protocol to find a match.
  std::vector<std::string> offer = {listed.back()};
  co_return co_await selectProtocol(*stream, offer, true);
}

TEST(Multistream, ListAnswersWithTheListenersProtocols) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  const std::vector<std::string> supported = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0",
                                              "/meshsub/1.1.0"};
  auto listenerResult = testing::spawnTask(io.get_executor(), negotiate(*pair.listener, supported));
  std::vector<std::string> listed;
  auto chosen = runTask(io, listThenSelect(pair.dialer, listed));
  ASSERT_TRUE(chosen && chosen->ok()) << chosen->message();
  EXPECT_EQ(listed, supported);
  EXPECT_EQ(**chosen, "/meshsub/1.1.0");
  // runTask returns once the dialer is done. The listener may still have its last step ahead, so
  // it gets a moment before its result is read.
  testing::runFor(io, 20ms);
  ASSERT_TRUE(*listenerResult && (*listenerResult)->ok());
  // Three dereferences: the shared holder, the optional that is filled on completion, and the
  // Result.
  EXPECT_EQ(***listenerResult, "/meshsub/1.1.0");
}

// A listener that, like js-libp2p, says nothing before it has read the
// dialer's header, then refuses the first offer.
Task<Status> quietListener(std::shared_ptr<TcpStream> raw) {
  auto header = co_await readMessage(*raw);
  if (!header || *header != kProtocolId) co_return makeError("no header first");
  auto first = co_await readMessage(*raw);
  // The first offer is read before anything is sent. A dialer that held its offer back until it
  // saw a header would leave both sides waiting for each other.
  if (!first || *first != "/first/1") co_return makeError("no pipelined first offer");
  // (built outside co_await: g++ 12 cannot keep an initializer list there)
  const Bytes refusal = concat({encodeMessage(kProtocolId), encodeMessage("na")});
  auto sent = co_await raw->write(refusal);
  if (!sent) co_return sent;
  auto second = co_await readMessage(*raw);
  if (!second || *second != "/second/1") co_return makeError("no second offer");
  co_return co_await raw->write(encodeMessage("/second/1"));
}

TEST(Multistream, DialerPipelinesItsHeaderWithTheFirstOffer) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  auto listener = testing::spawnTask(io.get_executor(), quietListener(pair.listener));
  const std::vector<std::string> offers = {"/first/1", "/second/1"};
  // The 10s limit turns such a mutual wait into a failed test instead of a hang.
  auto chosen = runTask(io, selectProtocol(*pair.dialer, offers), 10s);
  ASSERT_TRUE(chosen && chosen->ok()) << chosen->message();
  EXPECT_EQ(**chosen, "/second/1");
  ASSERT_TRUE(*listener && (*listener)->ok()) << (*listener)->message();
}

// A lazy dialer sends its payload before any answer; the listener answers
// and replies "pong" once it has read the payload.
Task<Result<std::string>> lazyDialer(StreamPtr stream, std::string protocol) {
  // Success here says nothing about the listener's choice, which is still unknown. A refusal can
  // first appear when the reply is read.
  auto lazy = co_await selectLazily(stream, protocol);
  if (!lazy) co_return lazy.error();
  auto sent = co_await (*lazy)->write(asBytes("payload"));
  if (!sent) co_return sent.error();
  std::array<std::uint8_t, 4> reply{};
  auto got = co_await readExact(**lazy, reply);
  if (!got) co_return got.error();
  co_return toString(reply);
}

// Replying only after the whole payload has been read proves that data sent ahead of the answer
// reached the chosen protocol intact.
Task<Result<std::string>> listenAndReply(StreamPtr stream, std::vector<std::string> supported) {
  auto chosen = co_await negotiate(*stream, supported);
  if (!chosen) co_return chosen.error();
  std::array<std::uint8_t, 7> payload{};
  auto got = co_await readExact(*stream, payload);
  if (!got) co_return got.error();
  auto sent = co_await stream->write(asBytes("pong"));
  if (!sent) co_return sent.error();
  co_return toString(payload);
}

TEST(Multistream, LazyDialerSendsAtOnceAndLearnsTheAnswerOnItsFirstRead) {
  struct Case {
    const char* name;
    std::vector<std::string> supported;
    bool taken;
  };
  const std::vector<Case> cases{
      {"taken: the payload follows the offer", {"/echo/1"}, true},
      {"refused: the first read fails", {"/other/1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case keeps a listener left over from one case from running into the
    // next.
    asio::io_context io;
    auto pair = testing::streamPair(io);
    auto listener =
        testing::spawnTask(io.get_executor(), listenAndReply(pair.listener, c.supported));
    auto dialer = runTask(io, lazyDialer(pair.dialer, "/echo/1"), 10s);
    ASSERT_TRUE(dialer);
    if (c.taken) {
      ASSERT_TRUE(dialer->ok()) << dialer->message();
      EXPECT_EQ(**dialer, "pong");
      ASSERT_TRUE(*listener && (*listener)->ok());
      EXPECT_EQ(***listener, "payload");
    } else {
      ASSERT_FALSE(dialer->ok());
      // The kind matters: a refusal must be told apart from a broken connection.
      EXPECT_TRUE(dialer->is(ErrorKind::kUnsupportedProtocol)) << dialer->message();
    }
  }
}

// A dialer that waits for the listener's header before offering anything.
Task<Result<std::string>> politeDialer(std::shared_ptr<TcpStream> raw) {
  // Only the header is sent at first, and the listener must answer it with its own header before
  // it has seen any request.
  auto sent = co_await raw->write(encodeMessage(kProtocolId));
  if (!sent) co_return sent.error();
  auto header = co_await readMessage(*raw);
  if (!header) co_return header.error();
  // The list request and the offer travel together, so the listener has to keep the second message
  // while it answers the first, and reply in the same order.
  const Bytes requests = concat({encodeMessage("ls"), encodeMessage("/echo/1")});
  sent = co_await raw->write(requests);
  if (!sent) co_return sent.error();
  // A list can be longer than an ordinary message, so this read is given its own, separate limit.
  auto list = co_await readMessage(*raw, kMaxListSize);
  if (!list) co_return list.error();
  auto decoded = decodeList(*list);
  if (!decoded || *decoded != std::vector<std::string>{"/echo/1"}) {
    co_return makeError("bad list");
  }
  co_return co_await readMessage(*raw);
}

TEST(Multistream, ListenerTalksFirstForDialersThatWait) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  auto dialer = testing::spawnTask(io.get_executor(), politeDialer(pair.dialer));
  auto chosen = runTask(io, negotiate(*pair.listener, std::vector<std::string>{"/echo/1"}), 10s);
  ASSERT_TRUE(chosen && chosen->ok()) << chosen->message();
  testing::runFor(io, 20ms);
  ASSERT_TRUE(*dialer && (*dialer)->ok()) << (*dialer)->message();
  EXPECT_EQ(***dialer, "/echo/1");
}

// The expected kind separates bytes that break the format, input over a limit, a stream that ended
// early, and a well-formed header for a protocol version we do not speak.
struct BadInput {
  const char* name;
  Bytes wire;
  ErrorKind kind;
};

class ListenerRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(ListenerRejects, MalformedDialerInput) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  // The whole input is written and the sending side closed before negotiation begins. A listener
  // that wants more bytes then meets the end of the stream instead of waiting for the time limit.
  ASSERT_TRUE(runTask(io, pair.dialer->write(GetParam().wire))->ok());
  ASSERT_TRUE(runTask(io, pair.dialer->closeWrite())->ok());
  auto result = runTask(io, negotiate(*pair.listener, std::vector<std::string>{"/echo/1"}), 10s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->is(GetParam().kind)) << result->message();
}

// Builds a valid header followed by one offer more than the limit. None of them is supported, so
// the listener keeps refusing until the count stops it.
Bytes manyOffers() {
  Bytes wire = encodeMessage(kProtocolId);
  for (int i = 0; i < kMaxProposals + 1; ++i) {
    const Bytes offer = encodeMessage("/nope/" + std::to_string(i));
    wire.insert(wire.end(), offer.begin(), offer.end());
  }
  return wire;
}

// The prefix 0xd0 0x0f is 80 + 15 * 128 = 2000, matching the body, so the size alone is at fault.
// 0x13 announces 19 bytes, the length of the real header with its newline, but three follow. A
// length of 0 leaves no room for the newline that ends each message, and 0x83 0x00 is 3 in padded
// form.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ListenerRejects,
    ::testing::Values(
        BadInput{"NoNewline", Bytes{0x03, 'a', 'b', 'c'}, ErrorKind::kMalformed},
        BadInput{"Empty", Bytes{0x00}, ErrorKind::kMalformed},
        BadInput{"TooLong", concat({Bytes{0xd0, 0x0f}, Bytes(2000, 'a')}), ErrorKind::kLimit},
        BadInput{"OverlongPrefix", Bytes(12, 0xff), ErrorKind::kMalformed},
        BadInput{"NonMinimalPrefix", Bytes{0x83, 0x00}, ErrorKind::kMalformed},
        BadInput{"WrongHeader", encodeMessage("/multistream/2.0.0"),
                 ErrorKind::kUnsupportedProtocol},
        BadInput{"EndMidMessage", Bytes{0x13, '/', 'm', 'u'}, ErrorKind::kClosed},
        BadInput{"EndAfterHeader", encodeMessage("/multistream/1.0.0"), ErrorKind::kClosed},
        BadInput{"EndlessOffers", manyOffers(), ErrorKind::kLimit}),
    [](const auto& p) { return std::string(p.param.name); });

Task<Status> answerWith(std::shared_ptr<TcpStream> raw, Bytes answer) {
  auto header = co_await readMessage(*raw);
  if (!header) co_return header.error();
  co_return co_await raw->write(answer);
}

// The only proper replies to an offer are the same name or "na". Accepting another name would
// leave the two sides speaking different protocols.
TEST(Multistream, DialerRejectsAnAnswerItDidNotAskFor) {
  asio::io_context io;
  auto pair = testing::streamPair(io);
  auto answered = testing::spawnTask(
      io.get_executor(),
      answerWith(pair.listener, concat({encodeMessage(kProtocolId), encodeMessage("/other/1")})));
  const std::vector<std::string> offers = {"/mine/1"};
  auto chosen = runTask(io, selectProtocol(*pair.dialer, offers), 10s);
  ASSERT_TRUE(chosen);
  ASSERT_FALSE(chosen->ok());
  EXPECT_NE(chosen->message().find("unexpected answer"), std::string::npos) << chosen->message();
  // Offers that cannot be sent are refused before anything is written.
  const std::vector<std::string> bad = {"/with\nnewline"};
  EXPECT_FALSE(runTask(io, selectProtocol(*pair.dialer, bad))->ok());
}

TEST(MultistreamMessage, ListRoundTripsAndRejectsBrokenBodies) {
  // The 300-character name needs a two-byte length prefix inside the list, while the short ones
  // need one.
  const std::vector<std::string> protocols = {"/a/1", "/bb/2", std::string(300, 'x')};
  const Bytes wire = encodeList(protocols);
  // The outer message carries the inner ones; strip the outer prefix and newline.
  auto outer = decodeVarint(wire);
  ASSERT_TRUE(outer.ok());
  // decodeList expects the body alone, so the bytes of the outer length and the final newline are
  // cut off, as a message read would do.
  const std::string body(wire.begin() + static_cast<std::ptrdiff_t>(outer->length), wire.end() - 1);
  auto decoded = decodeList(body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, protocols);
  // Each literal is six bytes. Here the prefix 5 covers "/a/1x", where the last byte should be a
  // newline; the next one claims nine bytes but has five.
  EXPECT_FALSE(decodeList(std::string("\x05/a/1x", 6)).ok());   // entry without newline
  EXPECT_FALSE(decodeList(std::string("\x09/a/1\n", 6)).ok());  // entry longer than the body
}

}  // namespace
}  // namespace p2p::multistream
