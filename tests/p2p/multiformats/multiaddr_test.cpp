/*
 * Checks that an address has one canonical text and one binary form, and that each converts to the
 * other without loss. Accepted spellings are normalized, while malformed text, bytes and
 * components are refused as a whole. Further tests cover the size limits of both forms and the
 * taking apart and rebuilding of addresses by component. Most start from the parsed helper, which
 * reports a parse failure and carries on with an empty address.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "p2p/multiformats/base58.hpp"

namespace p2p {
namespace {

constexpr char kPeer[] = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
// The same peer ID in binary: a5 03 is the varint for the p2p code 421, 0x22 the length 34, and
// the rest the sha2-256 multihash that the base58 text encodes.
constexpr char kPeerHex[] =
    "a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b";
const std::string kPeerText = std::string("/p2p/") + kPeer;

Multiaddr parsed(std::string_view text) {
  auto address = Multiaddr::parse(text);
  EXPECT_TRUE(address.ok()) << text << ": " << address.message();
  // An empty address is returned after a failure, so the calling test reports its own mismatch
  // instead of reading a value that is not there.
  return address.ok() ? *address : Multiaddr();
}

TEST(Multiaddr, CanonicalTextAndBytesConvertBothWays) {
  struct Case {
    std::string text;
    std::string hex;
  };
  // Fixed-size values follow their code directly, as 06 0fa1 for TCP port 4001, while names and
  // peer IDs carry a length first: 0b for the 11 letters of example.com. Protocols without a
  // value, such as ws and p2p-circuit, consist of the code alone.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/ip4/10.0.0.1/udp/65535/ws", "040a0000019102ffffdd03"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/ip4/0.0.0.0/tcp/0", "0400000000060000"},
      {"/p2p-circuit", "a202"},
      {kPeerText, kPeerHex},
      {"/ip4/1.2.3.4/tcp/1" + kPeerText + "/p2p-circuit" + kPeerText,
       std::string("0401020304060001") + kPeerHex + "a202" + kPeerHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Multiaddr fromText = parsed(c.text);
    EXPECT_EQ(toHex(fromText.bytes()), c.hex);
    EXPECT_EQ(fromText.toString(), c.text);
    auto fromBinary = Multiaddr::fromBytes(fromText.bytes());
    ASSERT_TRUE(fromBinary.ok()) << fromBinary.message();
    EXPECT_EQ(*fromBinary, fromText);
  }
}

TEST(Multiaddr, AcceptedVariantsAreWrittenCanonically) {
  // The old /ipfs name prints as /p2p, trailing slashes go, and ports lose leading zeros. IPv6
  // comes out in lower case with zeros compressed, except that a mapped IPv4 address keeps its
  // dotted tail.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("/ipfs/") + kPeer, kPeerText},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4//", "/ip4/1.2.3.4"},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/0080", "/ip6/::1/tcp/80"},
      {"/ip6/2001:DB8::0:1/udp/1", "/ip6/2001:db8::1/udp/1"},
      {"/ip6/::FFFF:1.2.3.4", "/ip6/::ffff:1.2.3.4"},
  };
  for (const auto& [input, canonical] : cases) {
    EXPECT_EQ(parsed(input).toString(), canonical) << input;
  }
}

TEST(Multiaddr, MalformedTextIsAnError) {
  const std::string cases[] = {
      "",
      "/",
      "//",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.0.0.1",
      "/ip4/01.2.3.4",
      "/ip4/::1",
      std::string("/ip4/1.2.3.4\0/tcp/1", 19),
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/ip4/1.2.3.4/tcp",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/+80",
      "/ip4/1.2.3.4/tcp/ 80",
      "/ip4/1.2.3.4/tcp/0x50",
      "/ip4/1.2.3.4/tcp/000080",
      "/ip4/1.2.3.4//tcp/80",
      "/ip4/1.2.3.4/foo/80",
      "/IP4/1.2.3.4",
      "/dns4//tcp/1",
      "/dns4/" + std::string(256, 'a'),
      "/ws/1",
      "/p2p",
      "/p2p/" + std::string(kPeer).substr(0, 20),             // base58 but not a multihash
      "/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNK0",  // '0' is not base58
      "/p2p/" + base58Encode(Bytes{0x12, 0x02, 0xaa, 0xbb}),  // short sha2-256
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(Multiaddr::parse(text).ok()) << text;
  }
}

TEST(Multiaddr, MalformedBytesAreAnError) {
  // The length of a p2p value and the length inside its multihash are separate checks: in the two
  // p2p cases the outer 3 is right and the inner structure is wrong. The last case shows that a
  // valid beginning does not rescue a broken rest.
  const Bytes cases[] = {
      {0x04, 0x7f, 0x00, 0x00},                                      // ip4 value cut short
      {0x06, 0x0f},                                                  // port cut short
      {0x29, 0x00},                                                  // ip6 cut short
      {0x80},                                                        // code varint truncated
      {0x84, 0x00},                                                  // code non-minimal
      {0x63},                                                        // unknown code
      {0x36},                                                        // dns4 without length
      {0x36, 0x05, 'a', 'b'},                                        // dns4 length beyond the end
      {0x36, 0x00},                                                  // empty name
      {0x36, 0x03, 'a', '/', 'b'},                                   // name with "/"
      {0x36, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // huge length
      {0xa5, 0x03, 0x03, 0x12, 0x01, 0xaa},  // p2p value not a full multihash
      {0xa5, 0x03, 0x03, 0x00, 0x02, 0xaa},  // p2p multihash length mismatch
      {0x04, 0x7f, 0x00, 0x00, 0x01, 0x06},  // good ip4, then a truncated tcp
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(Multiaddr::fromBytes(bytes).ok()) << toHex(bytes);
  }
  // No bytes at all is the valid empty address, although empty text is refused by parse. The text
  // that an empty address prints therefore does not parse back.
  auto empty = Multiaddr::fromBytes({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->toString(), "");
}

TEST(Multiaddr, SizeBoundsHoldForBothForms) {
  std::string text;
  Bytes bytes;
  // Each p2p-circuit takes two bytes, a2 02, but twelve characters, so this address fills the
  // binary limit with a high ratio of text to bytes. The text limit must leave room for it, and
  // one more component has to fail in both forms.
  for (std::size_t i = 0; i < kMaxMultiaddrBytes / 2; ++i) {
    text += "/p2p-circuit";
    bytes.insert(bytes.end(), {0xa2, 0x02});
  }
  EXPECT_EQ(parsed(text).bytes(), bytes);  // the longest text a maximal address prints
  EXPECT_TRUE(Multiaddr::fromBytes(bytes).ok());
  EXPECT_FALSE(Multiaddr::parse(text + "/p2p-circuit").ok());
  bytes.insert(bytes.end(), {0xa2, 0x02});
  EXPECT_FALSE(Multiaddr::fromBytes(bytes).ok());
  // Trailing slashes are dropped when parsing, so this text would be a short valid address. Only a
  // limit on the text itself can refuse it.
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4" + std::string(kMaxMultiaddrTextLength, '/')).ok());
}

TEST(Multiaddr, ComponentAccessSplitAndEncapsulate) {
  const Multiaddr address = parsed("/ip4/1.2.3.4/tcp/4001/ws" + kPeerText);
  EXPECT_EQ(address.valueForProtocol(proto::kIp4), "1.2.3.4");
  EXPECT_EQ(address.valueForProtocol(proto::kTcp), "4001");
  // A protocol that is present without a value gives an empty string, while an absent one gives
  // nullopt. Callers must keep the two apart.
  EXPECT_EQ(address.valueForProtocol(proto::kWs), "");
  EXPECT_EQ(address.valueForProtocol(proto::kP2p), kPeer);
  EXPECT_EQ(address.valueForProtocol(proto::kUdp), std::nullopt);
  EXPECT_TRUE(address.hasProtocol(proto::kWs));
  EXPECT_FALSE(address.hasProtocol(proto::kWss));

  const auto components = address.components();
  ASSERT_EQ(components.size(), 4u);
  EXPECT_EQ(components[1].name(), "tcp");
  // Ports are stored with the high byte first: 4001 is 0x0fa1.
  EXPECT_EQ(components[1].value, (Bytes{0x0f, 0xa1}));
  EXPECT_EQ(components[3].name(), "p2p");
  EXPECT_EQ(components[3].valueText(), kPeer);
  EXPECT_EQ(Multiaddr::fromComponents(components), address);

  auto split = address.splitLast();
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->first.toString(), "/ip4/1.2.3.4/tcp/4001/ws");
  EXPECT_EQ(split->second.code, proto::kP2p);
  // Splitting off the last component and encapsulating it again must give back the same address.
  EXPECT_EQ(split->first.encapsulate(Multiaddr::fromComponents({split->second})), address);

  auto peerOnly = parsed(kPeerText).splitLast();
  ASSERT_TRUE(peerOnly.ok());
  EXPECT_TRUE(peerOnly->first.empty());
  EXPECT_EQ(peerOnly->second.valueText(), kPeer);

  // An address with one component splits into an empty rest and that component, but an empty
  // address has nothing to split off and is an error.
  EXPECT_FALSE(Multiaddr().splitLast().ok());
  EXPECT_EQ(Multiaddr().encapsulate(address), address);
}

TEST(Multiaddr, ComponentsAreValidatedWhenBuilding) {
  // Each list breaks one rule: an ip4 value of three bytes, an unknown code after a valid tcp 80,
  // a name containing "/", a cut multihash, and a value on ws, which takes none. The second list
  // shows that one bad component spoils the whole address.
  const std::vector<MultiaddrComponent> bad[] = {
      {{proto::kIp4, {1, 2, 3}}},       {{proto::kTcp, {0x00, 0x50}}, {999, {}}},
      {{proto::kDns4, toBytes("a/b")}}, {{proto::kP2p, {0x12, 0x01, 0xaa}}},
      {{proto::kWs, {0x00}}},
  };
  for (const auto& components : bad) {
    EXPECT_FALSE(Multiaddr::tryFromComponents(components).ok());
    // The same input is an error from tryFromComponents but an empty address from fromComponents,
    // so a caller of the latter has to check for empty to notice a failure.
    EXPECT_TRUE(Multiaddr::fromComponents(components).empty());
  }
  // A component is a plain struct and can hold invalid data, so its text accessors answer with an
  // empty string.
  EXPECT_EQ((MultiaddrComponent{proto::kIp4, {1, 2, 3}}).valueText(), "");
  EXPECT_EQ((MultiaddrComponent{999, {}}).name(), "");
}

}  // namespace
}  // namespace p2p
