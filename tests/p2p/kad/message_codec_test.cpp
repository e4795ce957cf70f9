// The DHT message wire form: field numbers as peers use them, round trips,
// and the inputs the decoder refuses.
#include <gtest/gtest.h>

#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/message.hpp"

namespace p2p::kad {
namespace {

// Builds wire bytes by hand, so the decoder is checked against the protocol's numbers and not
// merely against the encoder. This helper writes a key byte, a one-byte length and the payload,
// which therefore must stay below 128 bytes; join strings such parts together, and nesting comes
// from passing a joined result back in as a payload. One test goes through encodeMessage and back
// instead, and the others feed the decoder broken, unknown or empty input.
Bytes field(std::uint8_t key, const Bytes& payload) {
  Bytes out{key, static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(KadMessage, DecodesFieldsAtTheirProtocolNumbers) {
  // type=4 (1), key (2), record (3: key 1, value 2, timeReceived 5),
  // closerPeers (8: id 1, addrs 2, connection 3), providerPeers (9),
  // clusterLevelRaw (10).
  const Bytes peer =
      join({field(0x0a, toBytes("id")), field(0x12, Bytes{4, 127, 0, 0, 1}), Bytes{0x18, 0x01}});
  const Bytes record =
      join({field(0x0a, toBytes("rk")), field(0x12, toBytes("rv")), field(0x2a, toBytes("t"))});
  // A key byte is the field number times 8 plus the wire type: 0x1a is 3 * 8 + 2, a
  // length-delimited field 3, and 0x50 is 10 * 8 + 0, a varint field 10.
  const Bytes wire = join({Bytes{0x08, 0x04}, field(0x12, toBytes("key")), field(0x1a, record),
                           field(0x42, peer), field(0x4a, peer), Bytes{0x50, 0x07}});
  auto message = decodeMessage(wire);
  ASSERT_TRUE(message.ok()) << message.message();
  EXPECT_EQ(message->type, MessageType::kFindNode);
  EXPECT_EQ(message->key, toBytes("key"));
  ASSERT_TRUE(message->record.has_value());
  EXPECT_EQ(*message->record, (Record{toBytes("rk"), toBytes("rv"), toBytes("t")}));
  const PeerInfo expected{toBytes("id"), {Bytes{4, 127, 0, 0, 1}}, ConnectionType::kConnected};
  EXPECT_EQ(message->closerPeers, std::vector<PeerInfo>{expected});
  EXPECT_EQ(message->providerPeers, std::vector<PeerInfo>{expected});
  EXPECT_EQ(message->clusterLevelRaw, 7);
}

TEST(KadMessage, RoundTripKeepsEveryField) {
  Message message;
  message.type = MessageType::kGetProviders;
  message.clusterLevelRaw = 3;
  message.key = Bytes{0x01, 0x55, 0x00};
  // The 300-byte value needs a two-byte length varint, which the one-byte lengths of field never
  // exercise.
  message.record = Record{toBytes("/pk/x"), Bytes(300, 0xab), toBytes("2026-12-15T00:00:00Z")};
  message.closerPeers = {{Bytes{1, 2}, {Bytes{3}, Bytes{4, 5}}, ConnectionType::kCannotConnect},
                         {Bytes{6}, {}, ConnectionType::kNotConnected}};
  message.providerPeers = {{Bytes{7}, {Bytes{8}}, ConnectionType::kCanConnect}};
  auto decoded = decodeMessage(encodeMessage(message));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, message);
}

TEST(KadMessage, RefusesBrokenOversizedAndOutOfRangeInput) {
  Bytes tooManyPeers;
  // The <= makes one entry more than the limit allows.
  for (std::size_t i = 0; i <= kMaxPeersPerList; ++i) {
    const Bytes more = field(0x42, field(0x0a, Bytes{1}));
    tooManyPeers.insert(tooManyPeers.end(), more.begin(), more.end());
  }
  // Nine 0xff bytes carry 63 one bits and the final 0x01 the 64th, so the type reads as -1.
  Bytes negativeType{0x08};
  for (int i = 0; i < 9; ++i) negativeType.push_back(0xff);
  negativeType.push_back(0x01);
  struct Case {
    const char* name;
    Bytes wire;
  };
  // The truncated field promises five bytes and has one; 0x0f has wire type 7, which protobuf does
  // not define; type 6 lies just past kPing, which is 5.
  const Case cases[] = {
      {"over 4 MiB", Bytes(kMaxMessageSize + 1, 0)},
      {"truncated field", Bytes{0x12, 0x05, 'a'}},
      {"bad wire type", Bytes{0x0f, 0x00}},
      {"unknown type", Bytes{0x08, 0x06}},
      {"negative type", negativeType},
      {"unknown connection type", field(0x42, Bytes{0x18, 0x04})},
      {"too many peers", tooManyPeers},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeMessage(c.wire).ok()) << c.name;
  }
}

TEST(KadMessage, SkipsUnknownFieldsAndTakesAnEmptyMessageAsPutValue) {
  // Fields 7 (0x3a, length-delimited) and 11 (0x58, varint) are the unknown ones; each wire type
  // must be skipped by its own length.
  auto withUnknown = decodeMessage(Bytes{0x08, 0x05, 0x3a, 0x01, 'x', 0x58, 0x01});
  ASSERT_TRUE(withUnknown.ok()) << withUnknown.message();
  EXPECT_EQ(withUnknown->type, MessageType::kPing);
  auto empty = decodeMessage(Bytes{});
  ASSERT_TRUE(empty.ok());
  // An absent type field means 0, and that is PUT_VALUE.
  EXPECT_EQ(empty->type, MessageType::kPutValue);
}

}  // namespace
}  // namespace p2p::kad
