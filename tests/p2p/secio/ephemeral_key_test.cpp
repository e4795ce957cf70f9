/*
 * Checks the ephemeral key exchange: generate makes a key on a curve, publicPoint gives the bytes
 * to send, and sharedSecret combines the own key with the peer's point. One test runs the exchange
 * in both directions on three curves, the other hands sharedSecret altered or foreign points and
 * expects refusals.
 */
#include "p2p/secio/ephemeral_key.hpp"

#include <gtest/gtest.h>

namespace p2p::secio {
namespace {

TEST(SecioEphemeralKey, BothSidesDeriveTheSameSecretOnEveryCurve) {
  struct Case {
    Curve curve;
    // An uncompressed point is a tag byte and two coordinates, and the secret is as long as one
    // coordinate: 1 + 2 * 32 = 65 and 32 on P-256. 521 bits need 66 bytes, hence 133 and 66.
    std::size_t pointSize;
    std::size_t secretSize;
  };
  for (const auto& c :
       {Case{Curve::P256, 65, 32}, Case{Curve::P384, 97, 48}, Case{Curve::P521, 133, 66}}) {
    auto a = EphemeralKey::generate(c.curve);
    auto b = EphemeralKey::generate(c.curve);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->publicPoint().size(), c.pointSize);
    EXPECT_EQ(a->publicPoint()[0], 0x04);
    auto ab = a->sharedSecret(b->publicPoint());
    auto ba = b->sharedSecret(a->publicPoint());
    ASSERT_TRUE(ab.ok()) << ab.message();
    ASSERT_TRUE(ba.ok()) << ba.message();
    EXPECT_EQ(ab->size(), c.secretSize);
    EXPECT_EQ(*ab, *ba);
  }
}

TEST(SecioEphemeralKey, RefusesPointsThatAreNotUncompressedCurvePoints) {
  auto key = EphemeralKey::generate(Curve::P256);
  auto other = EphemeralKey::generate(Curve::P256);
  auto p384 = EphemeralKey::generate(Curve::P384);
  ASSERT_TRUE(key.ok() && other.ok() && p384.ok());
  const Bytes& good = other->publicPoint();

  Bytes offCurve = good;
  // Byte 64 is the last of the y coordinate. Size and tag stay right, so only the curve equation
  // can expose this point.
  offCurve[64] ^= 0x01;
  Bytes compressed(good.begin(), good.begin() + 33);
  // The tag is 0x02 for an even y and 0x03 for an odd one, followed by x. This still names the
  // genuine point, so it is refused for its form alone.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (good[64] & 1));
  Bytes wrongTag = good;
  wrongTag[0] = 0x06;
  Bytes zeros(65, 0);
  zeros[0] = 0x04;
  const Bytes cases[] = {offCurve,
                         compressed,
                         wrongTag,
                         zeros,
                         p384->publicPoint(),
                         Bytes{},
                         Bytes{0x00},
                         Bytes(good.begin(), good.end() - 1)};
  for (const auto& point : cases) EXPECT_FALSE(key->sharedSecret(point).ok()) << toHex(point);
}

}  // namespace
}  // namespace p2p::secio
