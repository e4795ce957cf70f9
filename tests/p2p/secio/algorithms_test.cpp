/*
 * Checks how two peers settle on one curve, cipher and hash, and how a shared secret becomes two
 * sets of keys. The negotiation tests build on one another: firstShared picks one name from two
 * comma-separated lists, selectSuite turns three such lists into enum values, and preferenceOrder
 * yields the sign that decides whose list leads. The last test feeds a fixed secret to stretchKeys
 * and compares both key sets with recorded hex.
 */
#include "p2p/secio/algorithms.hpp"

#include <gtest/gtest.h>

#include "p2p/secio/key_stretcher.hpp"

namespace p2p::secio {
namespace {

TEST(SecioAlgorithms, FirstSharedFollowsThePreferredSide) {
  struct Case {
    // Positive lets the order of ours decide, negative the order of theirs: with the same two
    // curve lists, 1 yields P-256 and -1 yields P-521.
    int order;
    std::string_view ours;
    std::string_view theirs;
    std::string_view expected;  // "" for no match
  };
  const Case cases[] = {
      {1, "P-256,P-384,P-521", "P-521,P-384,P-256", "P-256"},
      {-1, "P-256,P-384,P-521", "P-521,P-384,P-256", "P-521"},
      {1, "AES-256,AES-128", "AES-128", "AES-128"},
      {-1, "AES-256,AES-128", "Blowfish,AES-128,AES-256", "AES-128"},
      {1, "SHA256,SHA512", "SHA1,SHA512", "SHA512"},
      {1, "SHA256,SHA512", "SHA1", ""},
      {-1, "SHA256,SHA512", "", ""},
      {1, "SHA256,SHA512", ",,", ""},
      {1, "SHA256,SHA512", "SHA2560,SHA25", ""},  // whole names only
      {1, "AES-256,AES-128", " AES-128", ""},     // no trimming, as other peers do
  };
  for (const auto& c : cases) {
    auto got = firstShared(c.order, c.ours, c.theirs);
    if (c.expected.empty()) {
      EXPECT_FALSE(got.ok()) << c.theirs;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences the result and must not run
      // after a failure.
      ASSERT_TRUE(got.ok()) << c.theirs << ": " << got.message();
      EXPECT_EQ(*got, c.expected) << c.theirs;
    }
  }
}

TEST(SecioAlgorithms, SelectSuiteMapsNamesAndFailsWithoutCommonGround) {
  // The lists passed in are the peer's. Order 1 puts the local preference first, so P-256, AES-256
  // and SHA256 win although each stands last in its list.
  auto ours = selectSuite(1, "P-521,P-256", "AES-128,AES-256", "SHA512,SHA256");
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(*ours, (Suite{Curve::P256, Cipher::Aes256, Hash::Sha256}));
  // With -1 the peer's order leads, and the first entry of each list wins.
  auto theirs = selectSuite(-1, "P-521,P-256", "AES-128,AES-256", "SHA512,SHA256");
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(*theirs, (Suite{Curve::P521, Cipher::Aes128, Hash::Sha512}));
  auto p384 = selectSuite(-1, "P-384", kCiphers, kHashes);
  ASSERT_TRUE(p384.ok());
  EXPECT_EQ(p384->curve, Curve::P384);
  // Each call spoils one list and leaves the other two acceptable, so a single category without a
  // match must fail the whole selection.
  EXPECT_FALSE(selectSuite(1, "X25519", kCiphers, kHashes).ok());
  EXPECT_FALSE(selectSuite(1, kExchanges, "ChaCha20", kHashes).ok());
  EXPECT_FALSE(selectSuite(1, kExchanges, kCiphers, "SHA1").ok());
}

TEST(SecioAlgorithms, BothSidesReachOppositeOrdersAndSelfIsRefused) {
  const Bytes keyA = toBytes("public key of A"), keyB = toBytes("public key of B");
  const Bytes nonceA(16, 0xa1), nonceB(16, 0xb2);
  auto atA = preferenceOrder(keyA, nonceA, keyB, nonceB);
  auto atB = preferenceOrder(keyB, nonceB, keyA, nonceA);
  ASSERT_TRUE(atA.ok());
  ASSERT_TRUE(atB.ok());
  // Each side passes its own key and nonce first, so the two calls see the same inputs swapped.
  // Opposite signs make both ends follow the same side's lists; with equal signs each would follow
  // its own and they could pick different suites.
  EXPECT_EQ(*atA, -*atB);
  // Talking to our own reflection: the same key and nonce come back.
  auto self = preferenceOrder(keyA, nonceA, keyA, nonceA);
  ASSERT_FALSE(self.ok());
  EXPECT_NE(self.message().find("dialed to self"), std::string::npos);
}

// Expected values computed by libp2p-crypto 0.18.0's keyStretcher.
TEST(SecioKeyStretcher, MatchesTheJavaScriptImplementation) {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  struct Case {
    Cipher cipher;
    Hash hash;
    // Hex of the IV, the cipher key and the MAC key, in that order. The cipher key is 16 bytes for
    // AES-128 and 32 for AES-256, while the IV stays at 16 bytes and the MAC key at 20 with either
    // hash.
    const char* k1[3];
    const char* k2[3];
  };
  const Case cases[] = {
      {Cipher::Aes128,
       Hash::Sha256,
       {"bef3e571301dc04a79ad4ab4310b90a4", "80043e5a719b99aec95ba29a00234beb",
        "a1999046d5c676ef6b53c490bca9643f14427b5e"},
       {"3cddd3c6acc3bf5bd9d23dd331b220b6", "a0b21dec2b5cd9a47711c674fc294509",
        "9583d472e25338bfc9fdfcfa7199762813727766"}},
      {Cipher::Aes256,
       Hash::Sha512,
       {"8983caaaf635e4415ec2f52149af25cf",
        "024b0ce5e8c0c5675f71e0a0528d8e7b7cb12134300f2f1aa1c4e1b385a81097",
        "50130c8965e6958963b23ce6291e801af46500fe"},
       {"32c0df27cbdc9718c9ee2469caca24a0",
        "9de5af00a30623417742114bb7df4044971df5abaf617211e3a2fc1ecb7fdceb",
        "c33334a1a5a0f27683f8a685fc23ba1e306bc805"}},
  };
  for (const auto& c : cases) {
    auto keys = stretchKeys(c.cipher, c.hash, secret);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(toHex(keys->first.iv), c.k1[0]);
    EXPECT_EQ(toHex(keys->first.cipherKey), c.k1[1]);
    EXPECT_EQ(toHex(keys->first.macKey), c.k1[2]);
    EXPECT_EQ(toHex(keys->second.iv), c.k2[0]);
    EXPECT_EQ(toHex(keys->second.cipherKey), c.k2[1]);
    EXPECT_EQ(toHex(keys->second.macKey), c.k2[2]);
  }
}

}  // namespace
}  // namespace p2p::secio
