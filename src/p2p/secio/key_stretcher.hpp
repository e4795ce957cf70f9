// Turns the ECDH shared secret into the keys of both directions.
#pragma once

#include <utility>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/secio/algorithms.hpp"

namespace p2p::secio {

inline constexpr std::size_t kMacKeySize = 20;

struct StretchedKey {
  Bytes iv;
  Bytes cipherKey;
  Bytes macKey;
};

// HMAC-based expansion seeded with "key expansion"; returns {k1, k2}. The side
// whose preferences won (order > 0) sends with k1.
Result<std::pair<StretchedKey, StretchedKey>> stretchKeys(Cipher cipher, Hash hash,
                                                          ByteView secret);

}  // namespace p2p::secio
