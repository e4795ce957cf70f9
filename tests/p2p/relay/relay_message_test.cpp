// Circuit relay v1 messages: the exact bytes peers expect, round trips, and
// which status a message that cannot be used is answered with.
#include "p2p/relay/relay_message.hpp"

#include <gtest/gtest.h>

#include "p2p_relay.pb.h"

namespace p2p::relay {
namespace {

// Checks the relay message codec against fixed bytes, by round trips, and with messages that must
// be refused. Valid messages go through encodeMessage and decodeMessage, while rawMessage fills
// the protobuf class directly to produce what the encoder would not. A refused message has to
// yield both a status to answer with and a reason for the log.
PeerId newPeer() {
  return PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
}

Multiaddr addr(const std::string& text) {
  return *Multiaddr::parse(text);
}

TEST(RelayMessageTest, StatusHasTheBytesPeersExpect) {
  // type = STATUS (field 1), code = 270 (field 4, varint 0x8e 0x02)
  EXPECT_EQ(encodeMessage(statusMessage(StatusCode::kHopCantSpeakRelay)),
            (Bytes{0x08, 0x03, 0x20, 0x8e, 0x02}));
  // The code here is 0x64, or 100, which fits in one varint byte, unlike the 270 above.
  auto decoded = decodeMessage(Bytes{0x08, 0x03, 0x20, 0x64});
  ASSERT_TRUE(decoded.ok()) << decoded.why;
  EXPECT_EQ(decoded.message.type, MessageType::kStatus);
  EXPECT_EQ(decoded.message.code, 100);
}

TEST(RelayMessageTest, HopRoundTripsAndKeepsAtMostSixteenAddresses) {
  RelayMessage hop;
  hop.type = MessageType::kHop;
  hop.src = RelayPeer{newPeer(), {addr("/ip4/127.0.0.1/tcp/4001")}};
  hop.dst = RelayPeer{newPeer(), {}};
  // Twenty addresses, four more than are kept, with ports 5000 to 5019 so that they can be told
  // apart.
  for (int i = 0; i < 20; ++i)
    hop.dst->addrs.push_back(addr("/ip4/127.0.0.1/tcp/" + std::to_string(5000 + i)));

  auto decoded = decodeMessage(encodeMessage(hop));
  ASSERT_TRUE(decoded.ok()) << decoded.why;
  EXPECT_EQ(decoded.message.type, MessageType::kHop);
  // The checks below dereference both peers, so the test has to stop here if either is absent.
  ASSERT_TRUE(decoded.message.src && decoded.message.dst);
  EXPECT_EQ(decoded.message.src->id, hop.src->id);
  EXPECT_EQ(decoded.message.src->addrs, hop.src->addrs);
  EXPECT_EQ(decoded.message.dst->id, hop.dst->id);
  ASSERT_EQ(decoded.message.dst->addrs.size(), kMaxPeerAddrs);
  // The list is cut at its end: port 5000 is still first.
  EXPECT_EQ(decoded.message.dst->addrs.front(), hop.dst->addrs.front());
  // A hop carries no code, and it must come back as absent rather than zero.
  EXPECT_FALSE(decoded.message.code);
}

// Builds a message field by field, so that invalid values can be sent.
Bytes rawMessage(int type, const std::string& srcId, const std::string& srcAddr,
                 const std::string& dstId, const std::string& dstAddr) {
  relay_pb::CircuitRelay proto;
  proto.set_type(type);
  // Asking for the mutable peer creates it, so both peers are present in the message even when
  // their ID is empty.
  proto.mutable_srcpeer()->set_id(srcId);
  if (!srcAddr.empty()) proto.mutable_srcpeer()->add_addrs(srcAddr);
  proto.mutable_dstpeer()->set_id(dstId);
  if (!dstAddr.empty()) proto.mutable_dstpeer()->add_addrs(dstAddr);
  return toBytes(proto.SerializeAsString());
}

TEST(RelayMessageTest, UnusableMessagesNameTheStatusToAnswer) {
  const std::string good = toString(newPeer().bytes());
  const std::string goodAddr = toString(addr("/ip4/127.0.0.1/tcp/1").bytes());
  const std::string badAddr = "\x04\x01";  // ip4 with one byte of four
  // Whole valid addresses are joined until the limit is passed, so the length is what gets it
  // refused, not a broken encoding.
  std::string longAddr;
  while (longAddr.size() <= kMaxMultiaddrBytes) longAddr += goodAddr;
  const int hop = 1;
  const int stop = 2;

  struct Case {
    const char* name;
    Bytes body;
    StatusCode expected;
  };
  // The same defect has a different status for hop and stop and for source and destination, so the
  // cases vary the type and the side. The "no type" body holds only field 4, the code.
  const Case cases[] = {
      {"not protobuf", Bytes{0xff, 0xff, 0xff}, StatusCode::kMalformedMessage},
      {"no type", Bytes{0x20, 0x64}, StatusCode::kMalformedMessage},
      {"unknown type", Bytes{0x08, 0x09}, StatusCode::kMalformedMessage},
      {"too large", Bytes(kMaxMessageBytes + 1, 0), StatusCode::kMalformedMessage},
      {"hop src id", rawMessage(hop, "nope", "", good, ""), StatusCode::kHopSrcMultiaddrInvalid},
      {"hop dst addr", rawMessage(hop, good, goodAddr, good, badAddr),
       StatusCode::kHopDstMultiaddrInvalid},
      {"hop src too long", rawMessage(hop, good, longAddr, good, ""),
       StatusCode::kHopSrcAddrTooLong},
      {"stop src addr", rawMessage(stop, good, badAddr, good, ""),
       StatusCode::kStopSrcMultiaddrInvalid},
      {"stop dst id", rawMessage(stop, good, "", "", ""), StatusCode::kStopDstMultiaddrInvalid},
      {"stop dst too long", rawMessage(stop, good, "", good, longAddr),
       StatusCode::kStopDstAddrTooLong},
  };
  for (const auto& c : cases) {
    auto decoded = decodeMessage(c.body);
    // The case name and the decoder's reason are printed because all cases share this one line.
    EXPECT_EQ(decoded.failure, c.expected) << c.name << ": " << decoded.why;
    EXPECT_FALSE(decoded.why.empty()) << c.name;
  }
}

TEST(RelayMessageTest, StatusTextsForLogLines) {
  EXPECT_EQ(statusText(270), "dst does not support relay");
  EXPECT_EQ(statusText(100), "success");
  // A code without a text of its own falls back to its number.
  EXPECT_EQ(statusText(999), "status 999");
}

}  // namespace
}  // namespace p2p::relay
