// The RPC wire form: round trips, the signed encoding and frame splitting.
#include <gtest/gtest.h>

#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/outgoing.hpp"
#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {
namespace {

// Encodes hand-built RPCs and either decodes the bytes again or compares them with bytes spelled
// out by hand. One filled-in RPC feeds the round-trip, unknown-field, splitting and single-record
// tests, so what it sets decides which fields they exercise. The frames from encodeFrames go
// straight into decodeRpc, while the single-record frames in the last test are compared with a
// length-delimited encoding.
Rpc fullRpc() {
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  Message message;
  message.from = Bytes{0x00, 0x24, 0x08};
  message.data = toBytes("payload");
  message.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 9};
  message.topics = {"a", "c"};
  message.signature = Bytes(64, 0x5a);
  message.key = Bytes{0x08, 0x01};
  // The second message sets nothing, so a decoder that dropped an empty record, or read an absent
  // field as an empty one, would not give back an equal RPC.
  rpc.messages = {message, Message{}};
  rpc.control.ihave = {{"a", {Bytes{1, 2}, Bytes{3}}}};
  rpc.control.iwant = {{{Bytes{4}}}};
  rpc.control.graft = {{"a"}};
  rpc.control.prune = {{"b", {{Bytes{7}, Bytes{8, 9}}, {Bytes{6}, std::nullopt}}, 60},
                       {"c", {}, std::nullopt}};
  return rpc;
}

TEST(RpcCodec, RoundTripKeepsEveryFieldAndPresence) {
  const Rpc rpc = fullRpc();
  auto decoded = decodeRpc(encodeRpc(rpc));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, rpc);
}

TEST(RpcCodec, SignedEncodingHasOnlyAuthorDataSeqnoTopicsInFieldOrder) {
  Message message;
  message.from = Bytes{0x01, 0x02};
  message.data = toBytes("hi");
  message.seqno = Bytes{0, 1, 2, 3, 4, 5, 6, 7};
  message.topics = {"t"};
  message.signature = toBytes("sig");
  message.key = toBytes("k");
  // Each tag is the field number times 8 plus wire type 2, so 0x0a, 0x12, 0x1a and 0x22 are fields
  // 1 to 4. The signature and key set above must add no bytes.
  const Bytes expected{0x0a, 0x02, 0x01, 0x02, 0x12, 0x02, 'h', 'i',  0x1a, 0x08, 0,
                       1,    2,    3,    4,    5,    6,    7,   0x22, 0x01, 't'};
  EXPECT_EQ(encodeForSigning(message), expected);

  // Absent data is left out; present but empty data is written.
  message.data.reset();
  // The data field takes 4 bytes here: tag, length and the two of "hi". Leaving it out saves all
  // 4, while an empty value keeps the tag and a zero length and saves 2.
  EXPECT_EQ(encodeForSigning(message).size(), expected.size() - 4);
  message.data = Bytes{};
  EXPECT_EQ(encodeForSigning(message).size(), expected.size() - 2);
}

TEST(RpcCodec, RejectsMalformedAndOversizedInput) {
  EXPECT_FALSE(decodeRpc(Bytes{0x0a, 0x05, 0x01}).ok());       // truncated field
  EXPECT_FALSE(decodeRpc(Bytes{0x0f}).ok());                   // wire type 7
  EXPECT_FALSE(decodeRpc(Bytes(kMaxRpcSize + 1, 0x00)).ok());  // over 1 MiB
  auto empty = decodeRpc(Bytes{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RpcCodec, UnknownFieldsAreSkipped) {
  Bytes bytes = encodeRpc(fullRpc());
  const Bytes unknown{0x4a, 0x03, 'x', 'y', 'z'};  // field 9, length-delimited
  // In front of the known fields, these 5 bytes must be stepped over by their length before
  // anything else can be read.
  bytes.insert(bytes.begin(), unknown.begin(), unknown.end());
  auto decoded = decodeRpc(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, fullRpc());
}

TEST(RpcCodec, FramesStayUnderTheLimitAndCarryEverythingOnce) {
  Rpc rpc = fullRpc();
  rpc.messages.clear();
  for (int i = 0; i < 40; ++i) {
    Message message;
    // A different author byte in each message makes a lost, repeated or reordered one show up in
    // the final comparison.
    message.from = Bytes{static_cast<std::uint8_t>(i)};
    message.data = Bytes(1000, static_cast<std::uint8_t>(i));
    message.topics = {"a"};
    rpc.messages.push_back(message);
  }
  Message huge;
  // 5000 bytes of data cannot fit a 4096-byte frame, so this message must be counted as skipped
  // while the others still go out.
  huge.data = Bytes(5000, 0);
  rpc.messages.push_back(huge);

  constexpr std::size_t kLimit = 4096;
  std::size_t skipped = 0;
  const auto frames = encodeFrames(rpc, kLimit, &skipped);
  EXPECT_EQ(skipped, 1u);
  ASSERT_GT(frames.size(), 1u);

  Rpc merged;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_LE(frames[i].size(), kLimit);
    auto decoded = decodeRpc(frames[i]);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    if (i > 0) {
      EXPECT_TRUE(decoded->subscriptions.empty() && decoded->control.empty());
    }
    merged.subscriptions.insert(merged.subscriptions.end(), decoded->subscriptions.begin(),
                                decoded->subscriptions.end());
    merged.messages.insert(merged.messages.end(), decoded->messages.begin(),
                           decoded->messages.end());
    // Plain assignment is enough because the check above allows control records in the first frame
    // only.
    if (!decoded->control.empty()) merged.control = decoded->control;
  }
  rpc.messages.pop_back();
  EXPECT_EQ(merged, rpc);
}

TEST(RpcCodec, SmallRpcIsOneFrameEqualToPlainEncoding) {
  Rpc rpc;
  rpc.subscriptions = {{true, "topic"}};
  const auto frames = encodeFrames(rpc, kMaxRpcSize);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], encodeRpc(rpc));
  EXPECT_TRUE(encodeFrames(Rpc{}, kMaxRpcSize).empty());
}

}  // namespace
}  // namespace p2p::pubsub

namespace p2p::pubsub {
namespace {

TEST(RpcCodec, ASharedFrameIsTheRpcOfItsRecordAloneOrNothingOverTheLimit) {
  Rpc rpc = fullRpc();
  const OutgoingMessage message(rpc.messages[0]);
  EXPECT_EQ(message.frame(kMaxRpcSize), frameDelimited(encodeRpc(Rpc{{}, {rpc.messages[0]}, {}})));
  const OutgoingGossip gossip(rpc.control.ihave[0]);
  EXPECT_EQ(gossip.frame(kMaxRpcSize),
            frameDelimited(encodeRpc(Rpc{{}, {}, {{rpc.control.ihave[0]}, {}, {}, {}}})));
  // The 64-byte signature alone is longer than the limit of 10, so the result is an empty frame
  // and not a cut one.
  EXPECT_TRUE(OutgoingMessage(rpc.messages[0]).frame(10).empty());
}

}  // namespace
}  // namespace p2p::pubsub
