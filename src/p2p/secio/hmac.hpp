// One-shot HMAC over OpenSSL's EVP_MAC.
#pragma once

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/secio/algorithms.hpp"

namespace p2p::secio {

Result<Bytes> hmacDigest(Hash hash, ByteView key, ByteView data);

}  // namespace p2p::secio
