// The Exchange message of "/plaintext/2.0.0": a peer ID and the public key it
// is derived from. Sent once by each side, prefixed by its length as an
// unsigned varint.
#pragma once

#include <cstddef>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace p2p::plaintext {

// A peer ID and a key record; an RSA key of 8192 bits, the largest any peer
// uses, takes about 1.1 KiB. 16 KiB bounds what a peer can make us read.
inline constexpr std::size_t kMaxExchangeBytes = 16 * 1024;

struct Exchange {
  PeerId peer;
  PublicKey key;
};

// Our Exchange: the peer ID of `key` and the key record.
Bytes encodeExchange(const PublicKey& key);

// A peer's Exchange. kMalformed when it is over kMaxExchangeBytes, is no
// protobuf, lacks the ID or the key, carries a key that does not decode or an
// ID that is not the peer ID of that key.
Result<Exchange> decodeExchange(ByteView body);

// For tests and tools: an Exchange with any ID and key record bytes.
Bytes encodeRawExchange(ByteView id, ByteView keyRecord);

}  // namespace p2p::plaintext
