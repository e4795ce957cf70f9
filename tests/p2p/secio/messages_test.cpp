/*
 * Checks the encoding of the two handshake messages. What is encoded must decode to the same
 * fields, and bytes that do not parse or lack a field are refused, while additional unknown fields
 * are tolerated.
 */
#include "p2p/secio/messages.hpp"

#include <gtest/gtest.h>

namespace p2p::secio {
namespace {

TEST(SecioMessages, ProposeAndExchangeRoundTrip) {
  // Each field holds different content, so two fields swapped in encoding or decoding would show.
  Propose propose{Bytes(16, 7), Bytes{8, 1, 18, 32}, "P-256,P-384,P-521", "AES-256,AES-128",
                  "SHA256,SHA512"};
  auto decoded = decodePropose(encodePropose(propose));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->rand, propose.rand);
  EXPECT_EQ(decoded->pubkey, propose.pubkey);
  EXPECT_EQ(decoded->exchanges, propose.exchanges);
  EXPECT_EQ(decoded->ciphers, propose.ciphers);
  EXPECT_EQ(decoded->hashes, propose.hashes);

  Exchange exchange{Bytes(65, 4), Bytes(64, 9)};
  auto decodedExchange = decodeExchange(encodeExchange(exchange));
  ASSERT_TRUE(decodedExchange.ok());
  EXPECT_EQ(decodedExchange->epubkey, exchange.epubkey);
  EXPECT_EQ(decodedExchange->signature, exchange.signature);
}

TEST(SecioMessages, RejectsGarbageAndMissingFields) {
  // Field 1 (rand) of 16 bytes only: the other fields are missing.
  Bytes onlyRand{0x0a, 0x10};
  // 0x0a is the tag of field 1 and 0x10 its length. Growing from 2 to 18 bytes supplies exactly
  // the 16 announced, so this message parses and fails only for what it lacks.
  onlyRand.resize(18, 0xaa);
  const Bytes garbage[] = {Bytes{0xff, 0xff, 0xff}, Bytes{0x0a, 0x7f, 0x01}, onlyRand};
  for (const auto& bytes : garbage) {
    EXPECT_FALSE(decodePropose(bytes).ok()) << toHex(bytes);
    EXPECT_FALSE(decodeExchange(bytes).ok()) << toHex(bytes);
  }
  // No bytes at all are a valid protobuf message without fields, so the check for missing fields
  // has to refuse them.
  EXPECT_FALSE(decodePropose({}).ok());
  EXPECT_FALSE(decodeExchange({}).ok());
  // Unknown fields are skipped.
  Bytes withExtra = encodeExchange({Bytes{1}, Bytes{2}});
  // Field 3 with a length of 1 and one zero byte.
  withExtra.insert(withExtra.end(), {0x1a, 0x01, 0x00});
  EXPECT_TRUE(decodeExchange(withExtra).ok());
}

}  // namespace
}  // namespace p2p::secio
