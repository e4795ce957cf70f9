// Authorship of pubsub messages: signing what we publish, checking what we
// receive, and the message ID (author bytes followed by sequence number).
#pragma once

#include <cstdint>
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

// A message by `author` (whose key is `identity`), signed over the prefix and
// encodeForSigning(). The key record is attached only when the peer ID does
// not embed it.
Result<Message> signMessage(const PrivateKey& identity, const PeerId& author, Bytes data,
                            std::uint64_t seqno, std::vector<std::string> topics);

// Accepts only a message with a valid author peer ID, an 8-byte seqno and a
// signature that verifies under the author's key (from the key field, which
// must belong to the author, or embedded in the author's peer ID).
Status verifyMessage(const Message& message);

}  // namespace p2p::pubsub
