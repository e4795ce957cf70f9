// Sign and verify with every key type: round trips, tampering, wrong keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "p2p/crypto/key_vectors.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/openssl_fixtures.hpp"
#include "p2p/crypto/param_name.hpp"

namespace p2p {
namespace {

using namespace test_vectors;

// One published private key record, in hex, for each key type. `name` becomes the suffix of the
// test's name through ParamName.
struct TypedKey {
  const char* name;
  std::string_view privateRecord;
};

// Another key of the same type as the published one.
PrivateKey otherKeyOfType(KeyType type) {
  // RSA generation is slow, so the record is made once, on the first call of this function
  // whatever type is asked for, and reused by later calls.
  static const Bytes rsaRecord = test_keys::generateRsa(2048).privateBare;
  // Starts as an error, so a type that no case handles is reported by the check below instead of
  // yielding a key.
  Result<PrivateKey> key = makeError("no such type");
  switch (type) {
    case KeyType::RSA:
      key = PrivateKey::unmarshal(rsaRecord);
      break;
    case KeyType::Ed25519:
      key = PrivateKey::generateEd25519();
      break;
    case KeyType::Secp256k1:
      key = PrivateKey::unmarshal(fromHex(kGoSecp256k1Private));
      break;
    case KeyType::ECDSA:
      key = PrivateKey::unmarshal(fromHex(kGoEcdsaPrivate));
      break;
  }
  EXPECT_TRUE(key.ok()) << key.message();
  return key.ok() ? *key : PrivateKey{};
}

class SignatureRoundTrip : public ::testing::TestWithParam<TypedKey> {
 protected:
  // Parses the case's record. On failure it records the error and returns an empty key, whose sign
  // fails, so the tests then stop at their check of the signature.
  PrivateKey load() const {
    auto key = PrivateKey::unmarshal(fromHex(GetParam().privateRecord));
    EXPECT_TRUE(key.ok()) << key.message();
    return key.ok() ? *key : PrivateKey{};
  }
};

TEST_P(SignatureRoundTrip, SignatureVerifiesOnlyForItsMessageAndKey) {
  PrivateKey key = load();
  Bytes message = toBytes("/multistream/1.0.0 signed payload");
  auto signature = key.sign(message);
  ASSERT_TRUE(signature.ok()) << signature.message();
  EXPECT_TRUE(key.publicKey().verify(message, *signature));

  Bytes tamperedSignature = *signature;
  // Flips one bit in the middle and keeps the length, so a check of the size alone cannot catch
  // it.
  tamperedSignature[tamperedSignature.size() / 2] ^= 0x01;
  EXPECT_FALSE(key.publicKey().verify(message, tamperedSignature));

  Bytes tamperedMessage = message;
  tamperedMessage.back() ^= 0x80;
  EXPECT_FALSE(key.publicKey().verify(tamperedMessage, *signature));

  // A missing signature must give a plain false.
  EXPECT_FALSE(key.publicKey().verify(message, {}));
  // The first bytes are still a valid signature. A verifier that parsed the front and ignored the
  // rest would accept this one, and one message would then have many accepted signatures.
  Bytes extended = *signature;
  extended.push_back(0);
  EXPECT_FALSE(key.publicKey().verify(message, extended));

  PrivateKey other = otherKeyOfType(key.type());
  // With a key of another type the refusal below would prove little, so the types must agree
  // first.
  ASSERT_EQ(other.type(), key.type());
  EXPECT_FALSE(other.publicKey().verify(message, *signature));
}

// One checker for many checks: what it says of each must not depend on the
// checks before it (good, then bad ones of each kind, then good again).
TEST_P(SignatureRoundTrip, CheckerAnswersEachCheckAsAFreshVerification) {
  PrivateKey key = load();
  const Bytes message = toBytes("libp2p-pubsub:a message");
  const Bytes otherMessage = toBytes("libp2p-pubsub:another one");
  auto signature = key.sign(message);
  auto otherSignature = key.sign(otherMessage);
  ASSERT_TRUE(signature.ok() && otherSignature.ok());
  Bytes tampered = *signature;
  tampered[tampered.size() / 2] ^= 0x01;
  // The valid signature without its last byte, the counterpart to the extended one in the test
  // above.
  const Bytes cut(signature->begin(), signature->end() - 1);

  // One checker serves the whole table below, so state left over from one verification would show
  // in the next.
  SignatureChecker checker(key.publicKey());
  // The rows hold references, so the messages and signatures above must outlive the table. The
  // empty signature in one row is a temporary, whose life is extended to that of the array because
  // it is bound in aggregate initialisation.
  const struct {
    const Bytes& message;
    const Bytes& signature;
    bool valid;
  } checks[] = {
      {message, *signature, true},        {message, tampered, false},
      {message, *signature, true},        {otherMessage, *signature, false},
      {otherMessage, *otherSignature, true}, {message, cut, false},
      {message, {}, false},               {message, *signature, true},
  };
  // The index goes into the failure text because the rows have no names, and the position tells
  // which check came just before.
  for (std::size_t i = 0; i < std::size(checks); ++i) {
    EXPECT_EQ(checker.verify(checks[i].message, checks[i].signature), checks[i].valid)
        << "check " << i;
  }
  // The same valid pair must fail in a checker built for another key, so the answer depends on the
  // key given at construction.
  SignatureChecker other(otherKeyOfType(key.type()).publicKey());
  EXPECT_FALSE(other.verify(message, *signature));
}

// An empty message is valid input for signing and verifying, unlike an empty signature, which is
// refused above.
TEST_P(SignatureRoundTrip, EmptyMessageCanBeSigned) {
  PrivateKey key = load();
  auto signature = key.sign({});
  ASSERT_TRUE(signature.ok()) << signature.message();
  EXPECT_TRUE(key.publicKey().verify({}, *signature));
}

// Runs each SignatureRoundTrip test once per key type.
INSTANTIATE_TEST_SUITE_P(AllTypes, SignatureRoundTrip,
                         ::testing::Values(TypedKey{"Rsa", kRsaPrivate},
                                           TypedKey{"Ed25519", kEd25519Private},
                                           TypedKey{"Secp256k1", kSecp256k1Private},
                                           TypedKey{"Ecdsa", kEcdsaPrivate}),
                         p2p::test_vectors::ParamName());

// Secp256k1 and P-256 ECDSA signatures share one DER form; the curve decides.
TEST(SignatureCrossType, EcdsaKeyRejectsSecp256k1Signature) {
  auto secp = PrivateKey::unmarshal(fromHex(kSecp256k1Private));
  auto ecdsa = PrivateKey::unmarshal(fromHex(kEcdsaPrivate));
  ASSERT_TRUE(secp.ok() && ecdsa.ok());
  // Both keys are given the same message, so only the key differs between signing and verifying.
  Bytes message = toBytes("hello");
  auto signature = secp->sign(message);
  ASSERT_TRUE(signature.ok());
  EXPECT_FALSE(ecdsa->publicKey().verify(message, *signature));
}

// Bitcoin-style verifiers refuse S above half the group order; every
// Secp256k1 signature we make must be in the lower half.
TEST(Secp256k1Signatures, AlwaysLowS) {
  auto key = PrivateKey::unmarshal(fromHex(kSecp256k1Private));
  ASSERT_TRUE(key.ok());
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  // EC_GROUP_get0_order lends the group's own number. The copy is what gets halved, and it must be
  // freed separately.
  BIGNUM* halfOrder = BN_dup(EC_GROUP_get0_order(group));
  // The order is odd, so the shift rounds down to the largest low S. With an order of 7 the limit
  // would be 3: an S of 4 is high, and its equivalent 7 - 4 = 3 is low.
  BN_rshift1(halfOrder, halfOrder);
  // Random nonces give high S about half the time: 32 tries miss it with
  // probability 2^-32.
  for (int i = 0; i < 32; ++i) {
    auto signature = key->sign(toBytes("message " + std::to_string(i)));
    ASSERT_TRUE(signature.ok());
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it read, so it gets a separate
    // cursor.
    const unsigned char* cursor = signature->data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature->size()));
    ASSERT_NE(parsed, nullptr);
    // S is borrowed from `parsed`, so the comparison must come before the free. Equal to half the
    // order still counts as low.
    EXPECT_LE(BN_cmp(ECDSA_SIG_get0_s(parsed), halfOrder), 0);
    ECDSA_SIG_free(parsed);
  }
  BN_free(halfOrder);
  EC_GROUP_free(group);
}

// Default-constructed keys hold no key material; using one must end in an error or in false, not
// in a crash.
TEST(EmptyKeys, NeitherSignNorVerify) {
  PrivateKey none;
  EXPECT_FALSE(none.sign(toBytes("x")).ok());
  EXPECT_FALSE(none.marshal().ok());
  PublicKey nobody;
  // 64 bytes is the length of an Ed25519 signature, so the size alone is no reason to refuse it.
  EXPECT_FALSE(nobody.verify(toBytes("x"), Bytes(64, 0)));
}

}  // namespace
}  // namespace p2p
