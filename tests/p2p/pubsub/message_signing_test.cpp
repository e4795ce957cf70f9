// Signing our messages and checking received ones.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/crypto/key_vectors.hpp"
#include "pubsub_test_support.hpp"

namespace p2p::pubsub {
namespace {

using testing::makePeer;
using testing::signedBy;

// The most significant byte comes first and small numbers are padded to the full width, so 1
// becomes seven zero bytes and a one.
TEST(MessageSigning, SeqnoIsEightBytesBigEndian) {
  EXPECT_EQ(encodeSeqno(0x0102030405060708ull), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(encodeSeqno(1), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(MessageSigning, MessageIdIsAuthorThenSeqno) {
  auto author = makePeer();
  const Message message = signedBy(author, "t", "x", 5);
  // The expected ID is built by hand: the author's ID bytes, then the eight bytes 0 0 0 0 0 0 0 5.
  Bytes expected = author.id.bytes();
  const Bytes seqno = encodeSeqno(5);
  expected.insert(expected.end(), seqno.begin(), seqno.end());
  EXPECT_EQ(messageId(message), expected);
  // With neither author nor seqno there is nothing to build an ID from, and the result is empty
  // rather than an error.
  EXPECT_TRUE(messageId(Message{}).empty());
}

TEST(MessageSigning, Ed25519AuthorCarriesNoKeyAndVerifies) {
  auto author = makePeer();
  const Message message = signedBy(author, "t", "hello", 1);
  // An Ed25519 peer ID embeds the public key, so the verifier can take it from the from field.
  EXPECT_FALSE(message.key.has_value());
  EXPECT_EQ(message.from, author.id.bytes());
  EXPECT_TRUE(verifyMessage(message).ok()) << verifyMessage(message).message();
}

TEST(MessageSigning, RsaAuthorCarriesItsKeyAndVerifies) {
  auto key = PrivateKey::unmarshal(test_vectors::fromHex(test_vectors::kRsaPrivate));
  ASSERT_TRUE(key.ok()) << key.message();
  testing::TestPeer author{*key, PeerId::fromPublicKey(key->publicKey())};
  // An RSA key is too long to embed; its peer ID is a hash from which the key cannot be recovered.
  // The message therefore has to bring the key along.
  ASSERT_FALSE(author.id.extractPublicKey().has_value());
  const Message message = signedBy(author, "t", "hello", 1);
  ASSERT_TRUE(message.key.has_value());
  EXPECT_EQ(*message.key, key->publicKey().marshal());
  EXPECT_TRUE(verifyMessage(message).ok()) << verifyMessage(message).message();

  Message withoutKey = message;
  // The signature is still genuine, but without the field there is no key to check it with.
  withoutKey.key.reset();
  EXPECT_FALSE(verifyMessage(withoutKey).ok());
}

// One way to spoil a message; change edits a copy of the signed original in place.
struct Tampering {
  const char* name;
  std::function<void(Message&)> change;
};

TEST(MessageSigning, AnyChangeOrMissingPartIsRejected) {
  auto author = makePeer();
  auto other = makePeer();
  const Message original = signedBy(author, "t", "hello", 7);
  // Same topic, data and seqno as the original, so its signature is a genuine one for this
  // content, only made by another author.
  const Message byOther = signedBy(other, "t", "hello", 7);
  const std::vector<Tampering> cases{
      {"data", [](Message& m) { m.data = toBytes("hellp"); }},
      {"data removed", [](Message& m) { m.data.reset(); }},
      {"topic", [](Message& m) { m.topics = {"u"}; }},
      {"extra topic", [](Message& m) { m.topics.push_back("u"); }},
      {"seqno", [](Message& m) { m.seqno = encodeSeqno(8); }},
      {"short seqno", [](Message& m) { m.seqno = Bytes{7}; }},
      {"no seqno", [](Message& m) { m.seqno.reset(); }},
      {"no signature", [](Message& m) { m.signature.reset(); }},
      {"signature bit", [](Message& m) { (*m.signature)[0] ^= 1; }},
      {"no author", [](Message& m) { m.from.reset(); }},
      {"author not a peer ID",
       [](Message& m) {
         m.from = Bytes{1, 2, 3};
       }},
      {"author swapped", [&](Message& m) { m.from = other.id.bytes(); }},
      {"signature of another author", [&](Message& m) { m.signature = byOther.signature; }},
      {"key of another peer", [&](Message& m) { m.key = other.key.publicKey().marshal(); }},
      {"key not a key",
       [](Message& m) {
         m.key = Bytes{1, 2};
       }},
  };
  // The untouched message has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(verifyMessage(original).ok());
  // Also with the author's key already remembered from the original.
  AuthorKeys remembered;
  // Fills the store, so that the second check in the loop runs with the author's key already
  // known.
  ASSERT_TRUE(verifyMessage(original, remembered).ok());
  for (const auto& tampering : cases) {
    // A fresh copy for each case keeps one change from hiding the effect of the next.
    Message message = original;
    tampering.change(message);
    EXPECT_FALSE(verifyMessage(message).ok()) << tampering.name;
    EXPECT_FALSE(verifyMessage(message, remembered).ok()) << tampering.name << ", key remembered";
  }
  // The refused messages must not have replaced or spoiled the key remembered for this author.
  EXPECT_TRUE(verifyMessage(original, remembered).ok());
}

TEST(MessageSigning, RememberedKeysFollowTheKeyFieldAndStayBounded) {
  // An RSA author whose messages first carry its key: without the field (or
  // with another peer's key) the remembered key must not stand in.
  auto rsa = PrivateKey::unmarshal(test_vectors::fromHex(test_vectors::kRsaPrivate));
  ASSERT_TRUE(rsa.ok()) << rsa.message();
  testing::TestPeer rsaAuthor{*rsa, PeerId::fromPublicKey(rsa->publicKey())};
  const Message withKey = signedBy(rsaAuthor, "t", "hello", 1);
  AuthorKeys keys;
  ASSERT_TRUE(verifyMessage(withKey, keys).ok());
  Message withoutKey = withKey;
  withoutKey.key.reset();
  // The key for this author is in the store by now, yet the message is refused as it would be
  // without a store.
  EXPECT_FALSE(verifyMessage(withoutKey, keys).ok());
  Message otherKey = withKey;
  otherKey.key = makePeer().key.publicKey().marshal();
  EXPECT_FALSE(verifyMessage(otherKey, keys).ok());
  EXPECT_TRUE(verifyMessage(withKey, keys).ok());
  // One author so far; the two refused messages added no entry, not even for the other peer's key.
  EXPECT_EQ(keys.size(), 1u);

  // More authors than kept: the oldest is forgotten and its next message
  // still verifies (its key is loaded again).
  const auto first = makePeer();
  ASSERT_TRUE(verifyMessage(signedBy(first, "t", "x", 1), keys).ok());
  // With the RSA author and first already stored, kMaxAuthors new ones make two authors too many,
  // so both of the earlier ones are pushed out.
  for (std::size_t i = 0; i < AuthorKeys::kMaxAuthors; ++i) {
    ASSERT_TRUE(verifyMessage(signedBy(makePeer(), "t", "x", 1), keys).ok());
  }
  EXPECT_EQ(keys.size(), AuthorKeys::kMaxAuthors);
  // A forgotten author costs another key load, not a refusal. It takes a place again, and the size
  // checked next shows that another entry made room.
  EXPECT_TRUE(verifyMessage(signedBy(first, "t", "x", 2), keys).ok());
  EXPECT_EQ(keys.size(), AuthorKeys::kMaxAuthors);
}

TEST(MessageSigning, MatchingKeyFieldIsAcceptedForEd25519Too) {
  // Some peers attach the key even when the peer ID embeds it.
  auto author = makePeer();
  Message message = signedBy(author, "t", "hello", 1);
  // The signature was made without this field and still holds, so attaching the key afterwards is
  // harmless as long as it belongs to the author; another peer's key is refused above.
  message.key = author.key.publicKey().marshal();
  EXPECT_TRUE(verifyMessage(message).ok());
}

}  // namespace
}  // namespace p2p::pubsub
