// Multihash: <varint code><varint length><digest>.
#pragma once

#include <cstdint>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha2_256 = 0x12;

struct Multihash {
  std::uint64_t code = 0;
  Bytes digest;
};

Bytes multihashIdentity(ByteView data);
// Hashes `data` with SHA-256; empty only if OpenSSL itself fails.
Bytes multihashSha256(ByteView data);
// Parses and validates a whole multihash (the length must match exactly).
// Unknown codes are accepted as they stand; a sha2-256 digest must be 32 bytes.
Result<Multihash> decodeMultihash(ByteView bytes);

}  // namespace p2p
