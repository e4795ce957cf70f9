// Peer-ID text forms and node addresses.
#include "network/peer_text.hpp"

#include <gtest/gtest.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace mirl {
namespace {

// Both views point at string literals, which live as long as the program.
struct ShortCase {
  std::string_view base58;
  std::string_view expected;
};

// The rows at 10 and 11 characters mark the switch. A shortened text has a fixed length of 19: 9
// for the opening, 2 + 1 + 6 for the ID, 1 for the bracket.
TEST(ShortPeerId, ShortensOnlyTextsLongerThanTenCharacters) {
  const ShortCase cases[] = {
      {"", "<peer.ID >"},
      {"Q", "<peer.ID Q>"},
      {"123456789A", "<peer.ID 123456789A>"},  // 10: whole text
      {"123456789AB", "<peer.ID 12*6789AB>"},  // 11: first 2, last 6
      {"12345678", "<peer.ID 12345678>"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "<peer.ID Qm*Wjhx5N>"},
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", "<peer.ID 12*o7R3pq>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortPeerIdFromBase58(c.base58), c.expected) << c.base58;
}

TEST(ShortPeerId, Ed25519PeerIdGivesNineteenCharacters) {
  // The key is random, so the test can check only what holds for every Ed25519 peer ID: its length
  // and its first eight characters.
  auto key = p2p::PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  p2p::PeerId id = p2p::PeerId::fromPublicKey(key->publicKey());
  std::string text = peerIdBase58(id);
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(text.rfind("12D3KooW", 0), 0u);
  std::string shortText = shortPeerId(id);
  EXPECT_EQ(shortText.size(), 19u);
  // 52 characters less the last 6 gives index 46, where the kept tail begins.
  EXPECT_EQ(shortText, "<peer.ID 12*" + text.substr(46) + ">");
  // The overload for raw bytes must agree with the one for a PeerId.
  EXPECT_EQ(shortPeerId(id.bytes()), shortText);
}

TEST(PeerIdBase58, AnyBytesAndLeadingZeros) {
  EXPECT_EQ(peerIdBase58(p2p::Bytes{}), "");
  // Base58 writes each leading zero byte as "1", its digit for zero; the value 1 that follows is
  // the digit "2".
  EXPECT_EQ(peerIdBase58(p2p::Bytes{0x00, 0x00, 0x01}), "112");
  EXPECT_EQ(shortPeerId(p2p::Bytes{0x00}), "<peer.ID 1>");
}

TEST(NodeString, InsertsTheThreeTextsUnchanged) {
  const std::string id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  EXPECT_EQ(getNodeString("203.0.113.7", "4001", id), "/ip4/203.0.113.7/tcp/4001/p2p/" + id);
  // Nothing is checked or escaped here: empty and malformed parts go straight between the fixed
  // pieces.
  EXPECT_EQ(getNodeString("", "", ""), "/ip4//tcp//p2p/");
  EXPECT_EQ(getNodeString("not an ip", "-1", "x/y"), "/ip4/not an ip/tcp/-1/p2p/x/y");
}

TEST(NodeString, WithValidPartsIsAMultiaddrEndingInThePeer) {
  auto key = p2p::PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  p2p::PeerId id = p2p::PeerId::fromPublicKey(key->publicKey());
  std::string text = getNodeString("127.0.0.1", "0", peerIdBase58(id));
  auto address = p2p::Multiaddr::parse(text);
  ASSERT_TRUE(address.ok()) << address.message();
  // Parsing and printing again must give the same text, so the pieces are in the form that the
  // parser itself writes.
  EXPECT_EQ(address->toString(), text);
  // Empty parts still make a string, but the parser refuses it, so validity shows only when the
  // text is parsed.
  EXPECT_FALSE(p2p::Multiaddr::parse(getNodeString("", "", "")).ok());
}

}  // namespace
}  // namespace mirl
