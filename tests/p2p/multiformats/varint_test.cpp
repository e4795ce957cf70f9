/*
 * Checks the unsigned varint codec: known encodings in both directions, decoding from the middle
 * of a larger buffer, and the refusal of truncated, padded or overlong input.
 */
#include "p2p/multiformats/varint.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

struct VarintCase {
  std::uint64_t value;
  Bytes encoded;
};

TEST(Varint, KnownEncodingsRoundTrip) {
  // Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 is 2 *
  // 128 + 44, so 0x2c | 0x80 = 0xac and then 0x02. The largest value fills nine bytes.
  const VarintCase cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {kMaxVarintValue, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encodeVarint(c.value), c.encoded);
    auto decoded = decodeVarint(c.encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->length, c.encoded.size());
  }
}

TEST(Varint, DecodeStopsAtFirstVarintAndAppendKeepsPrefix) {
  Bytes buffer{0xaa};
  appendVarint(buffer, 300);
  buffer.push_back(0x05);
  // The view skips the 0xaa that was there before the append. The 0x05 behind the varint must be
  // left alone, hence a length of 2.
  auto decoded = decodeVarint(ByteView(buffer).subspan(1));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->value, 300u);
  EXPECT_EQ(decoded->length, 2u);
}

TEST(Varint, RejectsMalformedInput) {
  // A padded form such as 0x81 0x80 0x00 would give 1 a second spelling, so it is refused.
  const Bytes cases[] = {
      {},                                                            // empty
      {0x80},                                                        // truncated
      {0xff, 0xff},                                                  // truncated
      {0x80, 0x00},                                                  // non-minimal 0
      {0x81, 0x80, 0x00},                                            // non-minimal 1
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0x01},  // 10 bytes
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},        // 9 bytes, still going
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeVarint(c).ok()) << toHex(c);
  }
}

}  // namespace
}  // namespace p2p
