// Known-answer tests: published key records load, give the published public
// record and peer ID, re-marshal byte for byte, and verify known signatures.
#include "p2p/crypto/key_vectors.hpp"

#include <gtest/gtest.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/param_name.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace p2p {
namespace {

using namespace test_vectors;

// Runs fixed hex key records through unmarshal and compares what comes back with fixed public
// records, peer IDs and signatures. Each table row becomes one test case per TEST_P body, so a new
// vector needs only a new row. Private rows check the whole chain from private record to public
// key to peer ID and back to bytes, while signature rows need only the public half. The closing
// tests sign as well, and compare the output with expected bytes.
struct KeyVector {
  const char* name;
  KeyType type;
  std::string_view privateRecord;
  std::string_view publicRecord;
  std::string_view peerId;
};

class KeyVectorTest : public ::testing::TestWithParam<KeyVector> {};

TEST_P(KeyVectorTest, PrivateRecordGivesPublishedPublicKeyAndPeerId) {
  const auto& vector = GetParam();
  Bytes privateRecord = fromHex(vector.privateRecord);
  auto key = PrivateKey::unmarshal(privateRecord);
  // ASSERT rather than EXPECT, because the lines below dereference the result and a failed one
  // holds no key.
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(key->type(), vector.type);
  // Both sides pass through toHex, so a mismatch prints as readable hex and the letter case of the
  // constant does not matter.
  EXPECT_EQ(toHex(key->publicKey().marshal()), toHex(fromHex(vector.publicRecord)));
  EXPECT_EQ(PeerId::fromPublicKey(key->publicKey()).toBase58(), vector.peerId);

  auto remarshalled = key->marshal();
  ASSERT_TRUE(remarshalled.ok());
  // Compares with the input bytes, so a record that loads but is written back in another encoding
  // fails here.
  EXPECT_EQ(*remarshalled, privateRecord);
}

// Starts from the public record with no private key involved, as when a key arrives from a peer.
// The peer ID must equal the one derived through the private key above.
TEST_P(KeyVectorTest, PublicRecordLoadsAlone) {
  const auto& vector = GetParam();
  Bytes publicRecord = fromHex(vector.publicRecord);
  auto key = PublicKey::unmarshal(publicRecord);
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(key->type(), vector.type);
  EXPECT_EQ(key->marshal(), publicRecord);
  auto id = PeerId::fromPublicKey(*key);
  EXPECT_EQ(id.toBase58(), vector.peerId);
  EXPECT_TRUE(id.matches(*key));
}

// The row name ends the test name, as in PublishedKeys/KeyVectorTest.PublicRecordLoadsAlone/Rsa.
// It must therefore be unique within the suite and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PublishedKeys, KeyVectorTest,
    ::testing::Values(
        KeyVector{"Rsa", KeyType::RSA, kRsaPrivate, kRsaPublic, kRsaPeerId},
        KeyVector{"Ed25519", KeyType::Ed25519, kEd25519Private, kEd25519Public, kEd25519PeerId},
        KeyVector{"Secp256k1", KeyType::Secp256k1, kSecp256k1Private, kSecp256k1Public,
                  kSecp256k1PeerId},
        KeyVector{"Ecdsa", KeyType::ECDSA, kEcdsaPrivate, kEcdsaPublic, kEcdsaPeerId},
        KeyVector{"GoEcdsa", KeyType::ECDSA, kGoEcdsaPrivate, kGoEcdsaPublic, kGoEcdsaPeerId},
        KeyVector{"GoSecp256k1", KeyType::Secp256k1, kGoSecp256k1Private, kGoSecp256k1Public,
                  kGoSecp256k1PeerId}),
    p2p::test_vectors::ParamName());

struct SignatureVector {
  const char* name;
  std::string_view publicRecord;
  std::string_view signature;
};

class KnownSignatureTest : public ::testing::TestWithParam<SignatureVector> {};

// The second message guards against a verify that accepts everything: the same key and signature
// must fail once the text differs.
TEST_P(KnownSignatureTest, VerifiesAndRejectsOtherMessage) {
  const auto& vector = GetParam();
  auto key = PublicKey::unmarshal(fromHex(vector.publicRecord));
  ASSERT_TRUE(key.ok()) << key.message();
  Bytes signature = fromHex(vector.signature);
  EXPECT_TRUE(key->verify(asBytes(kGoMessage), signature));
  EXPECT_FALSE(key->verify(asBytes("Libp2p is the _best_?"), signature));
}

// Each signature must stand beside the public key that made it, and all of them are checked
// against the one message kGoMessage.
INSTANTIATE_TEST_SUITE_P(
    ThirdPartySignatures, KnownSignatureTest,
    ::testing::Values(SignatureVector{"JsRsa", kRsaPublic, kJsRsaSignature},
                      SignatureVector{"JsEd25519", kEd25519Public, kJsEd25519Signature},
                      SignatureVector{"JsSecp256k1", kSecp256k1Public, kJsSecp256k1Signature},
                      SignatureVector{"GoSecp256k1", kGoSecp256k1Public, kGoSecp256k1Signature},
                      SignatureVector{"GoEcdsaHighS", kGoEcdsaPublic, kGoEcdsaSignature}),
    p2p::test_vectors::ParamName());

// RSA PKCS#1 v1.5 and Ed25519 are deterministic: our signatures must be the
// very bytes another implementation makes.
TEST(DeterministicSignatures, MatchThirdPartyBytes) {
  auto rsa = PrivateKey::unmarshal(fromHex(kRsaPrivate));
  auto ed25519 = PrivateKey::unmarshal(fromHex(kEd25519Private));
  // Both results are checked before either is dereferenced.
  ASSERT_TRUE(rsa.ok() && ed25519.ok());
  auto rsaSignature = rsa->sign(asBytes(kGoMessage));
  auto edSignature = ed25519->sign(asBytes(kGoMessage));
  ASSERT_TRUE(rsaSignature.ok() && edSignature.ok());
  // These are the same constants that the JsRsa and JsEd25519 rows verify, so signing and
  // verifying are held to one set of bytes.
  EXPECT_EQ(toHex(*rsaSignature), kJsRsaSignature);
  EXPECT_EQ(toHex(*edSignature), kJsEd25519Signature);
}

// RFC 8032, section 7.1, test 1: the empty message.
TEST(DeterministicSignatures, Ed25519MatchesRfc8032) {
  // Record header: 08 01 is the type Ed25519, 12 40 announces 64 bytes of data. Those are the
  // 32-byte seed followed by the 32-byte public key, appended below in that order.
  Bytes record = fromHex("08011240");
  Bytes seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Bytes pub = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  record.insert(record.end(), seed.begin(), seed.end());
  record.insert(record.end(), pub.begin(), pub.end());
  auto key = PrivateKey::unmarshal(record);
  ASSERT_TRUE(key.ok()) << key.message();
  auto signature = key->sign({});
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(toHex(*signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

}  // namespace
}  // namespace p2p
