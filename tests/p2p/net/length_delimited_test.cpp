// Length-delimited messages over a real loopback stream: what arrives whole,
// where a stream may end, and what bounds refuse.
#include "p2p/net/length_delimited.hpp"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "p2p/muxer/loopback.hpp"
#include "p2p/net/delimited_message.hpp"

namespace p2p {
namespace {

using testing::pattern;
using testing::runTask;
using testing::streamPair;

struct Outcome {
  std::vector<Bytes> messages;
  bool cleanEnd = false;
  std::optional<ErrorKind> failure;
};

// Sends `wire` and ends the stream; reads messages until the end or an error.
Task<Outcome> readAllMessages(testing::StreamPair pair, Bytes wire, std::size_t maxSize) {
  auto sent = co_await pair.dialer->write(wire);
  EXPECT_TRUE(sent.ok()) << sent.message();
  auto ended = co_await pair.dialer->closeWrite();
  EXPECT_TRUE(ended.ok()) << ended.message();
  BufferedReader reader(*pair.listener);
  Outcome outcome;
  while (true) {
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
  const std::vector<WireCase> cases{
      {"nothing", {}, 100, 0, true, std::nullopt},
      {"two and an empty one",
       concat({frameDelimited(pattern(5, 2)), frameDelimited({}), frameDelimited(pattern(9, 3))}),
       100, 3, true, std::nullopt},
      {"large", frameDelimited(big), big.size(), 1, true, std::nullopt},
      {"one byte over the limit", frameDelimited(pattern(101, 4)), 100, 0, false,
       ErrorKind::kLimit},
      {"length never ends", Bytes(12, 0x80), 100, 0, false, ErrorKind::kMalformed},
      {"end inside the length", Bytes{0x80}, 100, 0, false, ErrorKind::kOther},
      {"end inside the payload", Bytes{5, 1, 2}, 100, 0, false, ErrorKind::kOther},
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

Task<Status> protobufRoundTrip(testing::StreamPair pair) {
  google::protobuf::StringValue sent;
  sent.set_value("hello");
  auto written = co_await writeDelimitedMessage(*pair.dialer, sent, 64);
  if (!written) co_return written;
  google::protobuf::StringValue tooBig;
  tooBig.set_value(std::string(100, 'x'));
  auto refused = co_await writeDelimitedMessage(*pair.dialer, tooBig, 64);
  EXPECT_TRUE(refused.is(ErrorKind::kLimit)) << refused.message();
  const Bytes garbage = frameDelimited(Bytes{0xFF, 0xFF});
  auto wrote = co_await pair.dialer->write(garbage);
  if (!wrote) co_return wrote;

  BufferedReader reader(*pair.listener);
  auto received = co_await readDelimitedMessage<google::protobuf::StringValue>(reader, 64);
  if (!received) co_return received.error();
  EXPECT_TRUE(received->has_value());
  if (*received) {
    EXPECT_EQ((*received)->value(), "hello");
  }
  auto broken = co_await readDelimitedMessage<google::protobuf::StringValue>(reader, 64);
  EXPECT_TRUE(broken.is(ErrorKind::kMalformed)) << broken.message();
  co_return Status{};
}

TEST(LengthDelimitedTest, CarriesProtobufMessages) {
  boost::asio::io_context io;
  auto done = runTask(io, protobufRoundTrip(streamPair(io)));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok()) << done->message();
}

}  // namespace
}  // namespace p2p
