// The secio "/secio/1.0.0" handshake. It is symmetric: the same call serves
// the dialling and the listening side; roles come from the proposals.
#pragma once

#include <cstddef>
#include <optional>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/net/stream.hpp"
#include "p2p/secio/algorithms.hpp"
#include "p2p/security/security.hpp"

namespace p2p {

namespace secio {
// Handshake messages carry keys and signatures: a few KiB at most.
inline constexpr std::size_t kMaxHandshakeMessageSize = 64 * 1024;
inline constexpr std::size_t kNonceSize = 16;
}  // namespace secio

// Runs the handshake over insecure and returns the secured stream (encrypted
// and authenticated). With
// expectedRemote set (when dialling a known peer) a different remote identity
// is an error. A remote with our own key is refused. On any failure insecure
// is reset. The caller bounds the time it may take.
Task<Result<SecureConnection>> secioHandshake(StreamPtr insecure, PrivateKey local,
                                              std::optional<PeerId> expectedRemote);

namespace secio {
// "/secio/1.0.0" for a host's list of security protocols.
SecurityProtocol security();
}  // namespace secio

}  // namespace p2p
