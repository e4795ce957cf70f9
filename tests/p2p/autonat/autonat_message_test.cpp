// AutoNAT v1 messages of the asking side: the DIAL we send, the answers we
// accept and those we refuse.
#include "p2p/autonat/autonat_message.hpp"

#include <gtest/gtest.h>

#include "p2p_autonat.pb.h"

namespace p2p::autonat {
namespace {

TEST(AutonatMessageTest, DialCarriesOurPeerAndAddresses) {
  const auto peer = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  const auto address = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  // The encoded body carries no length prefix: the generated protobuf parser can read it from the
  // first byte.
  const Bytes body = encodeDial({peer, {address}});

  autonat_pb::Message proto;
  ASSERT_TRUE(proto.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_TRUE(proto.has_type());
  EXPECT_EQ(proto.type(), 0);  // DIAL is sent explicitly, not left to the default
  EXPECT_EQ(proto.dial().peer().id(), toString(peer.bytes()));
  // The count must hold before address 0 is read.
  ASSERT_EQ(proto.dial().peer().addrs_size(), 1);
  EXPECT_EQ(proto.dial().peer().addrs(0), toString(address.bytes()));
  // The first two bytes: field 1 varint 0.
  EXPECT_EQ(body[0], 0x08);
  // The tag byte before this one is (1 << 3) | 0 = 0x08; this byte is the value, 0 for DIAL.
  EXPECT_EQ(body[1], 0x00);
}

TEST(AutonatMessageTest, ResponsesRoundTripWithUnknownStatusAndBadAddress) {
  DialResponse ok{0, "dialed", *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
  auto decoded = decodeDialResponse(encodeDialResponse(ok));
  ASSERT_TRUE(decoded) << decoded.message();
  EXPECT_EQ(decoded->status, 0);
  EXPECT_EQ(decoded->statusText, "dialed");
  EXPECT_EQ(decoded->addr, ok.addr);

  // The second message is built with the generated class, to put in field contents that a
  // well-formed DialResponse does not have.
  autonat_pb::Message proto;
  proto.set_type(1);
  proto.mutable_dialresponse()->set_status(777);
  // 0x04 announces an IPv4 address, which needs four bytes, but only one follows. The address is
  // dropped and the rest of the answer is still accepted.
  proto.mutable_dialresponse()->set_addr("\x04\x01");
  proto.mutable_dialresponse()->set_statustext(std::string(10000, 'x'));
  const auto bytes = toBytes(proto.SerializeAsString());
  decoded = decodeDialResponse(bytes);
  ASSERT_TRUE(decoded) << decoded.message();
  // An unknown status keeps its number instead of becoming an error, and the status text of 10000
  // characters is cut to the limit.
  EXPECT_EQ(decoded->status, 777);
  EXPECT_FALSE(decoded->addr);
  EXPECT_EQ(decoded->statusText.size(), kMaxStatusTextLength);
}

TEST(AutonatMessageTest, RefusesWhatIsNoDialResponse) {
  autonat_pb::Message dial;
  dial.set_type(0);
  dial.mutable_dial();
  // A missing status would read as 0, the same number as success, so its absence has to be
  // refused.
  autonat_pb::Message noStatus;
  noStatus.set_type(1);
  noStatus.mutable_dialresponse()->set_statustext("?");
  autonat_pb::Message noPart;
  noPart.set_type(1);

  // In order: a varint that never ends, a DIAL instead of an answer, an answer without status, one
  // without its response part, an empty body, and a body one byte over the size limit.
  const Bytes cases[] = {
      Bytes{0xff, 0xff},
      toBytes(dial.SerializeAsString()),
      toBytes(noStatus.SerializeAsString()),
      toBytes(noPart.SerializeAsString()),
      Bytes{},
      Bytes(kMaxMessageBytes + 1, 0),
  };
  for (const auto& body : cases) EXPECT_FALSE(decodeDialResponse(body)) << toHex(body);
}

}  // namespace
}  // namespace p2p::autonat
