// Length-delimited messages over a real loopback stream: what arrives whole,
// where a stream may end, and what bounds refuse.
#include "p2p/net/length_delimited.hpp"

#include <gtest/gtest.h>

#include "p2p/muxer/loopback.hpp"

namespace p2p {
namespace {

using testing::pattern;
using testing::runTask;
using testing::streamPair;

// Once readAllMessages returns, exactly one of cleanEnd and failure is set; messages holds what
// arrived whole before that.
struct Outcome {
  std::vector<Bytes> messages;
  bool cleanEnd = false;
  std::optional<ErrorKind> failure;
};

// Sends `wire` and ends the stream; reads messages until the end or an error.
Task<Outcome> readAllMessages(testing::StreamPair pair, Bytes wire, std::size_t maxSize) {
  // The whole wire goes out before anything is read, so a case has to fit in what the pair holds
  // without a reader; the largest here is 70003 bytes.
  auto sent = co_await pair.dialer->write(wire);
  EXPECT_TRUE(sent.ok()) << sent.message();
  // Without this end the loop below would wait for more after the last message.
  auto ended = co_await pair.dialer->closeWrite();
  EXPECT_TRUE(ended.ok()) << ended.message();
  // One reader serves the whole loop: bytes it has taken past the current message would be lost
  // with a new one.
  BufferedReader reader(*pair.listener);
  Outcome outcome;
  while (true) {
    // Gives an error, an empty optional for an end between messages, or a message. An empty
    // message is a filled optional, so it does not stop the loop.
    auto next = co_await readDelimited(reader, maxSize);
    if (!next) {
      outcome.failure = next.error().kind;
      co_return outcome;
    }
    if (!*next) {
      outcome.cleanEnd = true;
      co_return outcome;
    }
    outcome.messages.push_back(std::move(**next));
  }
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct WireCase {
  const char* name;
  Bytes wire;
  std::size_t maxSize;
  std::size_t messages;
  bool cleanEnd;
  std::optional<ErrorKind> failure;
};

TEST(LengthDelimitedTest, ReadsMessagesAndRefusesWhatBreaksTheFraming) {
  const Bytes big = pattern(70000, 1);  // more than one read, a 3-byte length
  // The limit is inclusive: 70000 bytes pass a limit of 70000, 101 fail one of 100. Twelve 0x80
  // bytes are a length that keeps asking for more, hence malformed; a single one is cut short by
  // the end of the stream, hence kClosed. {5, 1, 2} announces five bytes and brings two.
  const std::vector<WireCase> cases{
      {"nothing", {}, 100, 0, true, std::nullopt},
      {"two and an empty one",
       concat({frameDelimited(pattern(5, 2)), frameDelimited({}), frameDelimited(pattern(9, 3))}),
       100, 3, true, std::nullopt},
      {"large", frameDelimited(big), big.size(), 1, true, std::nullopt},
      {"one byte over the limit", frameDelimited(pattern(101, 4)), 100, 0, false,
       ErrorKind::kLimit},
      {"length never ends", Bytes(12, 0x80), 100, 0, false, ErrorKind::kMalformed},
      {"end inside the length", Bytes{0x80}, 100, 0, false, ErrorKind::kClosed},
      {"end inside the payload", Bytes{5, 1, 2}, 100, 0, false, ErrorKind::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto outcome = runTask(io, readAllMessages(streamPair(io), c.wire, c.maxSize));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->messages.size(), c.messages);
    EXPECT_EQ(outcome->cleanEnd, c.cleanEnd);
    EXPECT_EQ(outcome->failure, c.failure);
  }
}

TEST(LengthDelimitedTest, SplitsOnlyBytesThatMessagesCoverExactly) {
  // With the empty message added below this is 02 'a' 'b' 00; the lone zero length must still
  // count as a message.
  Bytes both = frameDelimited(toBytes("ab"));
  const Bytes empty = frameDelimited(Bytes{});
  both.insert(both.end(), empty.begin(), empty.end());
  auto split = splitDelimited(both);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ(Bytes((*split)[0].begin(), (*split)[0].end()), toBytes("ab"));
  EXPECT_TRUE((*split)[1].empty());
  // No input splits into no messages; it is not a failure.
  EXPECT_TRUE(splitDelimited(ByteView{})->empty());
  const Bytes cut = {0x03, 'a', 'b'};  // shorter than announced
  const Bytes endless = {0xff};        // a length that never ends
  EXPECT_FALSE(splitDelimited(cut).has_value());
  EXPECT_FALSE(splitDelimited(endless).has_value());
}

}  // namespace
}  // namespace p2p
