// Malformed, inconsistent and out-of-bounds key records are refused with a
// clear error; the borderline forms libp2p allows are accepted.
#include <gtest/gtest.h>

#include "p2p/crypto/key_vectors.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/openssl_fixtures.hpp"
#include "p2p/crypto/param_name.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace p2p {
namespace {

using namespace test_vectors;
using test_keys::record;

Bytes dataOf(std::string_view recordHex) {
  // Published records all have a one- or two-byte length after "08 xx 12".
  Bytes full = fromHex(recordHex);
  // The length starts at index 3, and a set high bit there means that a second length byte
  // follows. An Ed25519 public record begins 08 01 12 20: 0x20 has no high bit, so the data starts
  // at index 4. Longer records, such as RSA ones, start at 5.
  std::size_t header = (full[3] & 0x80) != 0 ? 5 : 4;
  return Bytes(full.begin() + static_cast<std::ptrdiff_t>(header), full.end());
}

// The first argument is taken by value and extended, so the caller's bytes stay as they were.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes withoutLastByte(Bytes data) {
  // The data must not be empty, since pop_back on an empty vector is undefined.
  data.pop_back();
  return data;
}

struct BadRecord {
  const char* name;
  Bytes record;
  // Ties the refusal to its reason: without it, a record refused for some other defect would still
  // pass the test.
  const char* errorPart;  // expected in the error text
};

class BadPublicRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(BadPublicRecord, IsRejected) {
  auto key = PublicKey::unmarshal(GetParam().record);
  // The error text may be read only after the result is known to be an error, so this check ends
  // the test when a bad record loads.
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.message().find(GetParam().errorPart), std::string::npos) << key.message();
}

// The number of points in the secp256k1 group. Valid private keys run from 1 to one less than
// this, so the order itself is the smallest value that is too large.
Bytes secp256k1Order() {
  return fromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
}

// Each record has one defect, so that the check named by its error part is the one that refuses
// it. "Truncated" keeps 40 hex digits, or 20 bytes: a 4-byte header that promises 32 bytes and
// only 16 of them. "Secp256k1XBeyondField" has the right length and prefix, so just the curve
// arithmetic can refuse its x. The two "UnderType" records hold valid keys of the other type.
INSTANTIATE_TEST_SUITE_P(
    Records, BadPublicRecord,
    ::testing::Values(
        BadRecord{"Empty", {}, "Type"}, BadRecord{"OnlyType", {0x08, 0x01}, "Data"},
        BadRecord{"OnlyData", concat({0x12, 0x20}, dataOf(kEd25519Public)), "Type"},
        BadRecord{"UnknownType", record(4, dataOf(kEd25519Public)), "unsupported key type 4"},
        BadRecord{"Truncated", fromHex(kEd25519Public.substr(0, 40)), "protobuf"},
        BadRecord{"Garbage", {0xff, 0xff, 0xff}, "protobuf"},
        BadRecord{"TooLarge", record(1, Bytes(20000, 0)), "too large"},
        BadRecord{"Ed25519ShortData", record(1, Bytes(31, 7)), "32 bytes"},
        BadRecord{"Ed25519LongData", record(1, Bytes(33, 7)), "32 bytes"},
        BadRecord{"Secp256k1Uncompressed", record(2, concat({0x04}, Bytes(64, 1))), "compressed"},
        BadRecord{"Secp256k1XBeyondField", record(2, concat({0x02}, Bytes(32, 0xff))), "EC"},
        BadRecord{"EcdsaDataUnderRsaType", record(0, dataOf(kEcdsaPublic)), "RSA"},
        BadRecord{"RsaDataUnderEcdsaType", record(3, dataOf(kRsaPublic)), "ECDSA"},
        BadRecord{"EcdsaTrailingByte", record(3, concat(dataOf(kEcdsaPublic), {0x00})), "DER"},
        BadRecord{"EcdsaCutShort", record(3, withoutLastByte(dataOf(kEcdsaPublic))), "DER"},
        BadRecord{"RsaTooSmall", test_keys::generateRsa(1024).publicPkix, "1024 bits"},
        BadRecord{"RsaTooLarge", test_keys::publicRecordOfSize(8704), "8704 bits"},
        BadRecord{"EcdsaOnP224", test_keys::generateEc("P-224").publicPkix, "unsupported curve"}),
    ParamName());

class BadPrivateRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(BadPrivateRecord, IsRejected) {
  auto key = PrivateKey::unmarshal(GetParam().record);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.message().find(GetParam().errorPart), std::string::npos) << key.message();
}

// 64 bytes: the 32-byte seed, then the 32-byte public key.
Bytes ed25519Data() {
  return dataOf(kEd25519Private);
}

// Makes the 96-byte form by adding a second copy of the public key, taken from bytes 32 to 63.
Bytes ed25519OldForm() {
  Bytes data = ed25519Data();
  const Bytes publicHalf(data.begin() + 32, data.end());
  return concat(data, publicHalf);
}

// Changes one bit and keeps the length, so checks of size still pass. The index must lie inside
// the data.
Bytes withByteFlipped(Bytes data, std::size_t index) {
  data[index] ^= 0x01;
  return data;
}

// The spec's P-256 private key with the public point of the go fixture key.
Bytes ecdsaWithForeignPublicPoint() {
  // Both structures end with the 64 bytes of X and Y. Swapping equal lengths leaves the DER valid
  // and the point on the curve, so only the comparison with the private key can notice.
  Bytes own = dataOf(kEcdsaPrivate);
  Bytes foreign = dataOf(kGoEcdsaPrivate);
  std::copy(foreign.end() - 64, foreign.end(), own.end() - 64);
  return own;
}

// The altered bytes are chosen by position. In the Ed25519 data, byte 40 lies in the public half
// (32 to 63); in the old form, byte 90 lies in the second copy (64 to 95), so the key proper is
// intact and only the copies differ. Byte 100 of the RSA data lies in the modulus, past the DER
// header, so the structure still parses. The three secp256k1 range cases are zero, the order and a
// value above it.
INSTANTIATE_TEST_SUITE_P(
    Records, BadPrivateRecord,
    ::testing::Values(
        BadRecord{"Empty", {}, "Type"}, BadRecord{"OnlyType", {0x08, 0x01}, "Data"},
        BadRecord{"UnknownType", record(9, ed25519Data()), "unsupported key type 9"},
        BadRecord{"Ed25519Seed32", record(1, Bytes(32, 3)), "64 or 96"},
        BadRecord{"Ed25519WrongPublicHalf", record(1, withByteFlipped(ed25519Data(), 40)),
                  "does not belong"},
        BadRecord{"Ed25519OldFormCopiesDiffer", record(1, withByteFlipped(ed25519OldForm(), 90)),
                  "differ"},
        BadRecord{"Secp256k1Zero", record(2, Bytes(32, 0)), "range"},
        BadRecord{"Secp256k1EqualsOrder", record(2, secp256k1Order()), "range"},
        BadRecord{"Secp256k1AboveOrder", record(2, Bytes(32, 0xff)), "range"},
        BadRecord{"Secp256k1Short", record(2, Bytes(31, 1)), "32 bytes"},
        BadRecord{"EcdsaForeignPublicPoint", record(3, ecdsaWithForeignPublicPoint()),
                  "do not match"},
        BadRecord{"EcdsaTrailingByte", record(3, concat(dataOf(kEcdsaPrivate), {0x00})), "DER"},
        BadRecord{"RsaPkcs8Wrapper", test_keys::generateRsa(2048).privatePkcs8, "PKCS#8"},
        BadRecord{"EcdsaPkcs8Wrapper", test_keys::generateEc("P-256").privatePkcs8, "PKCS#8"},
        BadRecord{"EcdsaOnSecp256k1", test_keys::generateEc("secp256k1").privateBare,
                  "unsupported curve"},
        BadRecord{"RsaTooSmall", test_keys::generateRsa(1024).privateBare, "1024 bits"},
        BadRecord{"RsaModulusAltered", record(0, withByteFlipped(dataOf(kRsaPrivate), 100)),
                  "do not match"},
        BadRecord{"RsaDataUnderEcdsaType", record(3, dataOf(kRsaPrivate)), "ECDSA"}),
    ParamName());

TEST(Ed25519OldForm, NinetySixBytesLoadAsTheSixtyFourByteKey) {
  auto key = PrivateKey::unmarshal(record(1, ed25519OldForm()));
  ASSERT_TRUE(key.ok()) << key.message();
  // The extra copy must not change the identity: the peer ID is that of the 64-byte record.
  EXPECT_EQ(PeerId::fromPublicKey(key->publicKey()).toBase58(), kEd25519PeerId);
  auto marshalled = key->marshal();
  ASSERT_TRUE(marshalled.ok());
  // The old form is only read: marshalling writes the 64-byte form again.
  EXPECT_EQ(toHex(*marshalled), kEd25519Private);
}

TEST(RsaBounds, SmallestAllowedKeyWorks) {
  // 2048 bits sits on the lower bound and must load, while the 1024-bit keys in the tables above
  // are refused.
  auto records = test_keys::generateRsa(2048);
  auto key = PrivateKey::unmarshal(records.privateBare);
  ASSERT_TRUE(key.ok()) << key.message();
  // The public key derived from the private one must match the fixture's record byte for byte,
  // because the peer ID is computed from those bytes.
  EXPECT_EQ(key->publicKey().marshal(), records.publicPkix);
  auto publicKey = PublicKey::unmarshal(records.publicPkix);
  ASSERT_TRUE(publicKey.ok()) << publicKey.message();
  auto signature = key->sign(toBytes("x"));
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(publicKey->verify(toBytes("x"), *signature));
  // An RSA public key is too long to be embedded in the ID, so the ID is a SHA-256 multihash: 2
  // bytes of prefix and 32 of digest.
  EXPECT_EQ(PeerId::fromPublicKey(*publicKey).bytes().size(), 34u);
}

TEST(EcdsaCurves, P384AndP521KeysWork) {
  // The curve name is added to the load errors, as both curves run through the same lines.
  for (const char* curve : {"P-384", "P-521"}) {
    auto records = test_keys::generateEc(curve);
    auto key = PrivateKey::unmarshal(records.privateBare);
    ASSERT_TRUE(key.ok()) << curve << ": " << key.message();
    EXPECT_EQ(key->publicKey().marshal(), records.publicPkix);
    auto signature = key->sign(toBytes("x"));
    ASSERT_TRUE(signature.ok());
    auto publicKey = PublicKey::unmarshal(records.publicPkix);
    ASSERT_TRUE(publicKey.ok()) << curve << ": " << publicKey.message();
    EXPECT_TRUE(publicKey->verify(toBytes("x"), *signature));
  }
}

TEST(KeyTypeBounds, FromDataRefusesUnknownType) {
  // The cast brings in a number that is no key type without passing through unmarshal(), so
  // fromData() has to refuse it itself. 32 bytes is a valid Ed25519 length, which leaves the type
  // as the reason.
  EXPECT_FALSE(PublicKey::fromData(static_cast<KeyType>(7), Bytes(32, 1)).ok());
}

}  // namespace
}  // namespace p2p
