// A one-use EC key pair for the secio key agreement (ECDH on P-256/384/521).
#pragma once

#include <memory>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/secio/algorithms.hpp"

namespace p2p::secio {

class EphemeralKey {
 public:
  static Result<EphemeralKey> generate(Curve curve);

  // Our public point, uncompressed (0x04 || X || Y).
  const Bytes& publicPoint() const { return publicPoint_; }
  // X coordinate of our secret times the remote point, padded to the field
  // size. The remote point must be an uncompressed point on our curve.
  Result<Bytes> sharedSecret(ByteView remotePoint) const;

  struct Pkey;

 private:
  Curve curve_ = Curve::P256;
  Bytes publicPoint_;
  std::shared_ptr<Pkey> key_;
};

}  // namespace p2p::secio
