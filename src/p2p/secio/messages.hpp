// The secio handshake messages as plain records, decoded from untrusted bytes.
#pragma once

#include <string>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::secio {

struct Propose {
  Bytes rand;             // the sender's nonce
  Bytes pubkey;           // the sender's marshalled PublicKey record
  std::string exchanges;  // comma-separated curve names
  std::string ciphers;
  std::string hashes;
};

struct Exchange {
  Bytes epubkey;    // uncompressed ephemeral EC point
  Bytes signature;  // over both proposals and epubkey
};

Bytes encodePropose(const Propose& propose);
// Every field must be present; unknown fields are skipped.
Result<Propose> decodePropose(ByteView bytes);

Bytes encodeExchange(const Exchange& exchange);
Result<Exchange> decodeExchange(ByteView bytes);

}  // namespace p2p::secio
