/*
 * Pins base58 text and multihash framing to fixed answers. The base58 tests convert in both
 * directions and then feed real peer IDs through the multihash decoder, which ties the two codecs
 * together. The multihash tests build hashes, take them apart again and check which framings the
 * decoder turns down. No state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "p2p/multiformats/base58.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

struct Base58Case {
  Bytes bytes;
  std::string text;
};

TEST(Base58, KnownAnswers) {
  // Each leading zero byte becomes one '1', the digit for zero, which a plain number conversion
  // would lose. The single bytes show the carry: 0x39 is 57, the last digit 'z', and 0x3a is 58,
  // written as "21".
  const Base58Case cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00}, "11"},
      {{0x00, 0x00, 0x01}, "112"},
      {{0x39}, "z"},
      {{0x3a}, "21"},
      {toBytes("hello world"), "StV1DL6CwTryKyV"},
      {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
      {{0x00, 0xeb, 0x15, 0x23, 0x1d, 0xfc, 0xeb, 0x60, 0x92, 0x58, 0x86, 0xb6, 0x7d,
        0x06, 0x52, 0x99, 0x92, 0x59, 0x15, 0xae, 0xb1, 0x72, 0xc0, 0x66, 0x47},
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base58Encode(c.bytes), c.text);
    auto decoded = base58Decode(c.text);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base58, PeerIdsDecodeToMultihashes) {
  // An Ed25519 identity peer ID and a SHA-256 one.
  auto ed = base58Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed.ok());
  // The identity form embeds the key itself: a code byte, a length byte of 0x24 = 36, then a
  // 4-byte key header and the 32-byte key, 38 in all.
  ASSERT_EQ(ed->size(), 38u);
  EXPECT_EQ(toHex(ByteView(*ed).first(6)), "002408011220");
  auto edHash = decodeMultihash(*ed);
  ASSERT_TRUE(edHash.ok());
  EXPECT_EQ(edHash->code, kMultihashIdentity);
  EXPECT_EQ(edHash->digest.size(), 36u);
  EXPECT_EQ(base58Encode(*ed), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");

  auto sha = base58Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(sha.ok());
  // A code byte, a length byte and the 32-byte digest.
  ASSERT_EQ(sha->size(), 34u);
  auto shaHash = decodeMultihash(*sha);
  ASSERT_TRUE(shaHash.ok());
  EXPECT_EQ(shaHash->code, kMultihashSha2_256);
  EXPECT_EQ(base58Encode(*sha), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(Base58, RejectsCharactersOutsideAlphabetAndOversizedText) {
  // The first four look alike in print and are left out of the alphabet. The NUL is built with an
  // explicit length, since a plain literal would give an empty string, which is valid.
  const std::string invalid[] = {"0", "O", "I", "l", "abc+", "ab c", "\xff", std::string(1, '\0')};
  for (const auto& text : invalid) {
    EXPECT_FALSE(base58Decode(text).ok()) << text;
  }
  // The bound is inclusive: text of exactly the maximum length still decodes.
  EXPECT_TRUE(base58Decode(std::string(kMaxBase58TextLength, 'z')).ok());
  EXPECT_FALSE(base58Decode(std::string(kMaxBase58TextLength + 1, 'z')).ok());
}

TEST(Multihash, Sha256AndIdentityKnownAnswers) {
  EXPECT_EQ(toHex(multihashSha256(toBytes("foo"))),
            "12202c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
  EXPECT_EQ(toHex(multihashSha256({})),
            "1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(multihashIdentity(toBytes("foo"))), "0003666f6f");
  const Bytes longIdentity = multihashIdentity(Bytes(200, 0xab));
  // 200 needs two varint bytes, 0xc8 0x01, so the total is 1 + 2 + 200.
  ASSERT_EQ(longIdentity.size(), 203u);
  EXPECT_EQ(toHex(ByteView(longIdentity).first(4)), "00c801ab");  // length as a 2-byte varint

  auto decoded = decodeMultihash(multihashSha256(toBytes("foo")));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->code, kMultihashSha2_256);
  EXPECT_EQ(toHex(decoded->digest),
            "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
}

TEST(Multihash, DecodeValidatesStructure) {
  struct Case {
    Bytes bytes;
    bool ok;
  };
  // The length must match the remaining bytes exactly, neither more nor fewer. An unknown code
  // passes on framing alone, but sha2-256 has a fixed digest size, so two bytes are refused
  // although the framing is consistent. The last case claims 2^63 - 1 bytes with none present.
  const Case cases[] = {
      {{0x00, 0x00}, true},                 // empty identity
      {{0x00, 0x03, 'f', 'o', 'o'}, true},  // identity "foo"
      {{0x13, 0x02, 0xaa, 0xbb}, true},     // unknown code, structurally sound
      {{}, false},                          // nothing
      {{0x00}, false},                      // no length
      {{0x00, 0x03, 'f', 'o'}, false},      // digest short
      {{0x00, 0x01, 'f', 'o'}, false},      // trailing byte
      {{0x80, 0x00, 0x00}, false},          // non-minimal code
      {{0x00, 0x80, 0x00}, false},          // non-minimal length
      {{0x12, 0x02, 0xaa, 0xbb}, false},    // truncated sha2-256
      {{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, false},  // huge length
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeMultihash(c.bytes).ok(), c.ok) << toHex(c.bytes);
  }
}

}  // namespace
}  // namespace p2p
