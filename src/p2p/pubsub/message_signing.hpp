// Authorship of pubsub messages: signing what we publish, checking what we
// receive, and the message ID (author bytes followed by sequence number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {

inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";
inline constexpr std::size_t kSeqnoSize = 8;

// 8 bytes, big-endian.
Bytes encodeSeqno(std::uint64_t seqno);

// The ID that duplicate suppression and gossip use: from bytes + seqno bytes.
// Empty when the message lacks either.
Bytes messageId(const Message& message);
// Whether `id` is the ID of a message `author` published (with a seqno of the
// usual size): that peer holds it, whoever else does.
bool isAuthoredBy(ByteView id, const PeerId& author);

// A message by `author` (whose key is `identity`), signed over the prefix and
// encodeForSigning(). The key record is attached only when the peer ID does
// not embed it.
Result<Message> signMessage(const PrivateKey& identity, const PeerId& author, Bytes data,
                            std::uint64_t seqno, std::vector<std::string> topics);

// Authors' public keys, each decoded and loaded into OpenSSL once rather than
// once per message (loading an Ed25519 key costs about 3 % of a verification
// and takes a lock that all threads of the process share), with a checker
// that keeps its verification context from one message to the next. A key is kept
// under its author's ID bytes together with the key record the message
// carried (empty when the ID embeds the key), so a message is checked under
// exactly the key it names.
class AuthorKeys {
 public:
  // Authors remembered; past this the oldest is forgotten (and loaded again
  // when it next shows up). Each takes well under 1 KiB.
  static constexpr std::size_t kMaxAuthors = 1024;

  // The checker of the key `message` must verify under: from its key field,
  // which must belong to `author`, or embedded in `author`. Valid until the
  // next call.
  Result<SignatureChecker*> checkerFor(const Message& message, const PeerId& author);
  std::size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    Bytes record;  // the key field, empty when embedded in the ID
    SignatureChecker checker;
  };
  std::map<Bytes, Entry> keys_;  // author ID bytes -> key
  std::deque<Bytes> order_;      // oldest first
};

// Accepts only a message with a valid author peer ID, an 8-byte seqno and a
// signature that verifies under the author's key (from the key field, which
// must belong to the author, or embedded in the author's peer ID).
Status verifyMessage(const Message& message, AuthorKeys& keys);
Status verifyMessage(const Message& message);

}  // namespace p2p::pubsub
