// Peer IDs: derivation, validation of outside bytes and text, embedded keys.
#include "p2p/crypto/peer_id.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "p2p/crypto/key_vectors.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/param_name.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

using namespace test_vectors;

// Parses a hex key record. ASSERT cannot be used in a function that returns a value, so a parse
// failure is recorded with EXPECT and an empty key is returned; the test goes on and fails, but
// does not stop here.
PublicKey publicKeyOf(std::string_view recordHex) {
  auto key = PublicKey::unmarshal(fromHex(recordHex));
  EXPECT_TRUE(key.ok()) << key.message();
  return key.ok() ? *key : PublicKey{};
}

TEST(PeerIdDerivation, ShortRecordsAreInlinedLongOnesHashed) {
  // The 38 bytes below are two prefix bytes (code 0x00, length 0x24 = 36) and the 36-byte record
  // itself.
  PeerId ed = PeerId::fromPublicKey(publicKeyOf(kEd25519Public));
  // 36-byte record: identity multihash 00 24 followed by the record.
  EXPECT_EQ(ed.bytes().size(), 38u);
  EXPECT_EQ(toHex(ed.bytes()), "0024" + std::string(kEd25519Public));
  EXPECT_EQ(ed.toBase58().size(), 52u);

  // The RSA record is too long to inline, so its ID is a SHA-256 multihash: code 0x12, length 0x20
  // = 32, then the digest, 34 bytes in all.
  PeerId rsa = PeerId::fromPublicKey(publicKeyOf(kRsaPublic));
  EXPECT_EQ(rsa.bytes().size(), 34u);
  EXPECT_EQ(rsa.bytes()[0], 0x12);
  EXPECT_EQ(rsa.bytes()[1], 0x20);
  EXPECT_EQ(rsa.toBase58().size(), 46u);
}

// Checks both ways into a PeerId: text must come back as the same text, and the bytes of the
// parsed ID must give an equal ID.
TEST(PeerIdText, Base58RoundTripsAndKeepsBytes) {
  for (auto text : {kEd25519PeerId, kRsaPeerId, kSecp256k1PeerId, kEcdsaPeerId}) {
    auto id = PeerId::fromBase58(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.message();
    EXPECT_EQ(id->toBase58(), text);
    auto again = PeerId::fromBytes(id->bytes());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
  }
}

// An input that fromBytes must refuse. ParamName reads `name` to label the case, so names must be
// unique and made of characters gtest allows.
struct BadPeerIdBytes {
  const char* name;
  Bytes bytes;
};

class InvalidPeerIdBytes : public ::testing::TestWithParam<BadPeerIdBytes> {};

TEST_P(InvalidPeerIdBytes, AreRejected) {
  EXPECT_FALSE(PeerId::fromBytes(GetParam().bytes).ok());
}

// Appends `digestLength` filler bytes to a multihash prefix without touching the length the prefix
// declares. The two can thus disagree on purpose: {0x12, 0x20} with 31 declares 32 digest bytes
// but carries 31.
Bytes withPrefix(Bytes prefix, std::size_t digestLength) {
  prefix.resize(prefix.size() + digestLength, 0xab);
  return prefix;
}

// The longer cases each break one rule and keep the rest right. Sha256ShortDeclared is consistent
// (0x1f = 31 bytes) but not a full SHA-256 digest; TrailingByte declares 0x24 = 36 and carries 37;
// IdentityOverInlineLimit has 43 bytes where 42 is the most accepted; NonMinimalVarint writes code
// 0 as 80 00 in front of a correct length.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidPeerIdBytes,
    ::testing::Values(BadPeerIdBytes{"Empty", {}}, BadPeerIdBytes{"CodeOnly", {0x12}},
                      BadPeerIdBytes{"Sha256DigestTooShort", withPrefix({0x12, 0x20}, 31)},
                      BadPeerIdBytes{"Sha256ShortDeclared", withPrefix({0x12, 0x1f}, 31)},
                      BadPeerIdBytes{"LengthBeyondData", withPrefix({0x00, 0x24}, 35)},
                      BadPeerIdBytes{"TrailingByte", withPrefix({0x00, 0x24}, 37)},
                      BadPeerIdBytes{"OtherHashFunction", withPrefix({0x13, 0x40}, 64)},
                      BadPeerIdBytes{"IdentityOverInlineLimit", withPrefix({0x00, 0x2b}, 43)},
                      BadPeerIdBytes{"NonMinimalVarint", withPrefix({0x80, 0x00, 0x24}, 36)}),
    p2p::test_vectors::ParamName());

TEST(PeerIdText, InvalidTextIsRejected) {
  for (std::string_view text : {"", "0OIl", "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p",
                                "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG1", "Qm aeANg"}) {
    EXPECT_FALSE(PeerId::fromBase58(text).ok()) << text;
  }
}

TEST(PeerIdKeys, InlinedKeyCanBeExtracted) {
  for (auto [record, text] :
       {std::pair{kEd25519Public, kEd25519PeerId}, std::pair{kSecp256k1Public, kSecp256k1PeerId}}) {
    auto id = PeerId::fromBase58(text);
    ASSERT_TRUE(id.ok());
    auto key = id->extractPublicKey();
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(*key, publicKeyOf(record));
    EXPECT_TRUE(id->matches(*key));
  }
  // A hashed ID holds a digest, from which the key cannot be recovered, so the result is empty.
  auto hashed = PeerId::fromBase58(kRsaPeerId);
  ASSERT_TRUE(hashed.ok());
  EXPECT_FALSE(hashed->extractPublicKey().has_value());
  // An identity multihash that does not hold a key record.
  auto notAKey = PeerId::fromBytes(withPrefix({0x00, 0x04}, 4));
  // Four filler bytes behind 00 04 are a well-formed multihash, so fromBytes accepts them; that
  // they are no key record shows only on extraction.
  ASSERT_TRUE(notAKey.ok());
  EXPECT_FALSE(notAKey->extractPublicKey().has_value());
}

TEST(PeerIdKeys, MatchesOnlyItsOwnKey) {
  PublicKey ed = publicKeyOf(kEd25519Public);
  PublicKey rsa = publicKeyOf(kRsaPublic);
  PeerId edId = PeerId::fromPublicKey(ed);
  PeerId rsaId = PeerId::fromPublicKey(rsa);
  EXPECT_TRUE(edId.matches(ed));
  EXPECT_TRUE(rsaId.matches(rsa));
  EXPECT_FALSE(edId.matches(rsa));
  EXPECT_FALSE(rsaId.matches(ed));
  // An empty ID must not match a real key.
  EXPECT_FALSE(PeerId{}.matches(ed));
}

TEST(PeerIdKeys, GeneratedKeysGiveDistinctStableIds) {
  std::unordered_set<PeerId> seen;
  for (int i = 0; i < 8; ++i) {
    auto key = PrivateKey::generateEd25519();
    ASSERT_TRUE(key.ok());
    auto record = key->marshal();
    ASSERT_TRUE(record.ok());
    // 68 bytes are a 4-byte header and 64 bytes of key data. The header 08 01 12 40 reads: field 1
    // is type 1, field 2 is 0x40 = 64 bytes long.
    ASSERT_EQ(record->size(), 68u);
    EXPECT_EQ(toHex(ByteView(*record).subspan(0, 4)), "08011240");
    auto reloaded = PrivateKey::unmarshal(*record);
    ASSERT_TRUE(reloaded.ok());
    PeerId id = PeerId::fromPublicKey(key->publicKey());
    EXPECT_EQ(PeerId::fromPublicKey(reloaded->publicKey()), id);
    // insert reports false in `second` for an ID already in the set, so a repeated key would fail
    // here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// IDs order as their bytes do, also where they agree on the first 16 bytes
// or one is a prefix of the other's first 16.
TEST(PeerIdOrder, IsTheOrderOfTheBytes) {
  std::vector<PeerId> ids;
  // With the two prefix bytes, digests of 13, 14 and 15 bytes give IDs of 15, 16 and 17 bytes,
  // just around the 16-byte mark. IDs with 20 and 42 agree on their first 16 bytes and differ only
  // in the last; 42 is also the longest identity digest accepted.
  for (std::size_t length : {0u, 1u, 5u, 13u, 14u, 15u, 20u, 42u}) {
    for (std::uint8_t last : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0xff}}) {
      Bytes digest(length, 0x07);
      // A zero-length digest has no last byte to set, so that length yields three equal IDs, which
      // puts equality between separate objects to the test too.
      if (length > 0) digest.back() = last;
      Bytes bytes{0x00, static_cast<std::uint8_t>(length)};
      bytes.insert(bytes.end(), digest.begin(), digest.end());
      auto id = PeerId::fromBytes(bytes);
      ASSERT_TRUE(id.ok()) << id.message();
      ids.push_back(*id);
    }
  }
  ids.push_back(*PeerId::fromBytes(multihashSha256(toBytes("a"))));
  ids.push_back(*PeerId::fromBytes(multihashSha256(toBytes("b"))));
  // Compares every ID with every other in both orders and with itself, so a comparison that is
  // right in one direction only is caught.
  for (const auto& a : ids) {
    for (const auto& b : ids) {
      EXPECT_EQ(a <=> b, a.bytes() <=> b.bytes()) << a.toBase58() << " " << b.toBase58();
      EXPECT_EQ(a == b, a.bytes() == b.bytes());
    }
  }
}

}  // namespace
}  // namespace p2p
