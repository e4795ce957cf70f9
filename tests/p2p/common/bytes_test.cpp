/*
 * Checks that hex text keeps the leading zero of a small byte (0x0f gives "0f") and that a Result
 * holds either its value or an error text.
 */
#include <gtest/gtest.h>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

TEST(Bytes, HexIsLowercaseTwoDigitsPerByte) {
  EXPECT_EQ(p2p::toHex(p2p::Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(p2p::toHex(p2p::Bytes{}), "");
}

TEST(Result, CarriesValueOrError) {
  p2p::Result<int> good = 7;
  p2p::Result<int> bad = p2p::makeError("broken");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "broken");
}
