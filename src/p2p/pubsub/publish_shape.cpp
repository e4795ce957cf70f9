/*
 * Predicts the encoded size of a message from a few sizes measured once. of() signs a probe and
 * reads the identity, author and limits; rpcSize() adds up the fields and their wrapper, and
 * check() compares the sum with the limit. The fields counted must match those signMessage() sets.
 */
#include "p2p/pubsub/publish_shape.hpp"

#include <algorithm>

#include "p2p/multiformats/varint.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

namespace {

// A length-delimited protobuf field with a one-byte tag.
std::size_t delimitedFieldSize(std::size_t length) {
  // A length of 200 needs a two-byte varint, so the field takes 1 + 2 + 200 = 203 bytes.
  return 1 + varintSize(length) + length;
}

// DER-encoded ECDSA signatures vary by a few bytes; these are the longest
// for the curves libp2p uses (P-256 and secp256k1).
constexpr std::size_t kMaxDerSignature = 72;

}  // namespace

Result<PublishShape> PublishShape::of(const PrivateKey& identity, const PeerId& author,
                                      const RouterConfig& config) {
  auto probe = identity.sign(toBytes("publish size probe"));
  if (!probe) return makeError("cannot sign: " + probe.message());
  PublishShape shape;
  shape.authorSize = author.bytes().size();
  shape.signatureSize = probe->size();
  if (identity.type() == KeyType::ECDSA || identity.type() == KeyType::Secp256k1) {
    // The probe may have come out shorter than a later signature, so the size is raised to the
    // maximum.
    shape.signatureSize = std::max(shape.signatureSize, kMaxDerSignature);
  }
  // The same test as in signMessage(), which attaches the key just when the author's ID does not
  // yield it.
  shape.keySize = author.extractPublicKey() ? 0 : identity.publicKey().marshal().size();
  shape.maxRpcSize = config.maxRpcSize;
  shape.maxTopicLength = config.maxTopicLength;
  return shape;
}

std::size_t PublishShape::rpcSize(std::size_t topicSize, std::size_t dataSize) const {
  std::size_t message = delimitedFieldSize(authorSize) + delimitedFieldSize(dataSize) +
                        delimitedFieldSize(kSeqnoSize) + delimitedFieldSize(topicSize) +
                        delimitedFieldSize(signatureSize);
  if (keySize > 0) message += delimitedFieldSize(keySize);
  return delimitedFieldSize(message);
}

Status PublishShape::check(const std::string& topic, std::size_t dataSize) const {
  if (topic.empty()) return makeError("empty topic");
  if (topic.size() > maxTopicLength) return makeError("topic name too long");
  // Testing dataSize by itself first keeps a huge value from wrapping around in the sums of
  // rpcSize() and passing as small.
  if (dataSize > maxRpcSize || rpcSize(topic.size(), dataSize) > maxRpcSize) {
    return makeError("message larger than 1 MiB");
  }
  return {};
}

}  // namespace p2p::pubsub
