// The secio "/secio/1.0.0" handshake. It is symmetric: the same call serves
// the dialling and the listening side; roles come from the proposals.
#pragma once

#include <cstddef>
#include <optional>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

namespace secio {
// Handshake messages carry keys and signatures: a few KiB at most.
inline constexpr std::size_t kMaxHandshakeMessageSize = 64 * 1024;
inline constexpr std::size_t kNonceSize = 16;
}  // namespace secio

struct SecureConnection {
  StreamPtr stream;  // encrypted and authenticated
  PeerId remotePeer;
  PublicKey remoteKey;
};

// Runs the handshake over insecure and returns the secured stream. With
// expectedRemote set (when dialling a known peer) a different remote identity
// is an error. A remote with our own key is refused. On any failure insecure
// is reset. The caller bounds the time it may take.
Task<Result<SecureConnection>> secioHandshake(StreamPtr insecure, PrivateKey local,
                                              std::optional<PeerId> expectedRemote);

}  // namespace p2p
