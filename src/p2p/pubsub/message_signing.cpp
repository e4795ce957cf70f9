/*
 * Signs outgoing messages and checks received ones over the same bytes, built by signedBytes().
 * verifyMessage() first checks that the fields are there and well formed, then asks AuthorKeys for
 * a checker, which decodes a key through authorKey() only when it has none stored for that author
 * and key record.
 */
#include "p2p/pubsub/message_signing.hpp"

#include <algorithm>
#include <utility>

namespace p2p::pubsub {

namespace {

Bytes signedBytes(const Message& message) {
  Bytes bytes = toBytes(kSignaturePrefix);
  const Bytes body = encodeForSigning(message);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// A key in the message takes precedence, but must match the author's ID; without one, the ID
// itself has to embed the key.
Result<PublicKey> authorKey(const Message& message, const PeerId& author) {
  if (message.key) {
    auto key = PublicKey::unmarshal(*message.key);
    if (!key) return makeError("bad key in message: " + key.message());
    if (!author.matches(*key)) return makeError("message key does not belong to its author");
    return *key;
  }
  auto embedded = author.extractPublicKey();
  if (!embedded) return makeError("message author's key is unknown");
  return *embedded;
}

}  // namespace

Bytes encodeSeqno(std::uint64_t seqno) {
  Bytes out(kSeqnoSize);
  for (std::size_t i = 0; i < kSeqnoSize; ++i) {
    // Fills from the last byte backwards: 258 becomes six zero bytes, then 1 and 2.
    out[kSeqnoSize - 1 - i] = static_cast<std::uint8_t>(seqno >> (8 * i));
  }
  return out;
}

Bytes messageId(const Message& message) {
  if (!message.from || !message.seqno) return {};
  Bytes id = *message.from;
  id.insert(id.end(), message.seqno->begin(), message.seqno->end());
  return id;
}

bool isAuthoredBy(ByteView id, const PeerId& author) {
  const Bytes& from = author.bytes();
  // The length is compared first, so std::equal cannot read past the end of `id`; the seqno bytes
  // themselves are not looked at.
  return id.size() == from.size() + kSeqnoSize && std::equal(from.begin(), from.end(), id.begin());
}

Result<Message> signMessage(const PrivateKey& identity, const PeerId& author, Bytes data,
                            std::uint64_t seqno, std::vector<std::string> topics) {
  Message message;
  message.from = author.bytes();
  message.data = std::move(data);
  message.seqno = encodeSeqno(seqno);
  message.topics = std::move(topics);
  auto signature = identity.sign(signedBytes(message));
  if (!signature) return makeError("cannot sign message: " + signature.message());
  // Signature and key are set after the signed bytes were built, so the signature covers neither.
  message.signature = std::move(*signature);
  if (!author.extractPublicKey()) message.key = identity.publicKey().marshal();
  return message;
}

Result<SignatureChecker*> AuthorKeys::checkerFor(const Message& message, const PeerId& author) {
  const Bytes& id = author.bytes();
  const ByteView record = message.key ? ByteView(*message.key) : ByteView{};
  auto found = keys_.find(id);
  // The ID alone is not enough for a hit: a different key record must pass authorKey() before it
  // gets a checker.
  if (found != keys_.end() && std::equal(found->second.record.begin(), found->second.record.end(),
                                         record.begin(), record.end())) {
    return &found->second.checker;
  }
  auto key = authorKey(message, author);
  if (!key) return key.error();
  Entry entry{Bytes(record.begin(), record.end()), SignatureChecker(std::move(*key))};
  // Replaced in place, so order_ keeps its single entry for this author and stays in step with
  // keys_.
  if (found != keys_.end()) {
    // The same author with another key record: keep the latest.
    found->second = std::move(entry);
    return &found->second.checker;
  }
  // Reached only with a usable key, so a message whose key fails pushes nobody out. Authors leave
  // in the order they were added; a hit does not renew their place.
  if (keys_.size() >= kMaxAuthors) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  auto [added, inserted] = keys_.emplace(id, std::move(entry));
  order_.push_back(id);
  return &added->second.checker;
}

Status verifyMessage(const Message& message) {
  AuthorKeys keys;
  return verifyMessage(message, keys);
}

Status verifyMessage(const Message& message, AuthorKeys& keys) {
  if (!message.from) return makeError("message without author");
  auto author = PeerId::fromBytes(*message.from);
  if (!author) return makeError("message author is not a peer ID");
  // A fixed seqno size means that a message ID splits into author and seqno in only one way.
  if (!message.seqno || message.seqno->size() != kSeqnoSize) {
    return makeError("message without an 8-byte seqno");
  }
  if (!message.signature) return makeError("unsigned message");
  auto checker = keys.checkerFor(message, *author);
  if (!checker) return checker.error();
  if (!(*checker)->verify(signedBytes(message), *message.signature)) {
    return makeError("bad message signature");
  }
  return {};
}

}  // namespace p2p::pubsub
