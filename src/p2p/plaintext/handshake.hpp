// "/plaintext/2.0.0": each side sends its peer ID and public key and checks
// the other's; nothing is encrypted or signed. Only for tests against peers
// that have no secio (later js-libp2p); the node never offers it.
#pragma once

#include <optional>
#include <string_view>

#include "p2p/security/security.hpp"

namespace p2p::plaintext {

inline constexpr std::string_view kProtocolId = "/plaintext/2.0.0";

// Sends our Exchange, reads the peer's (without reading a byte past it, since
// the muxer negotiation follows on the same stream) and checks it; with
// `expectedRemote` set the peer must be that one. The secured stream is
// `insecure` itself. On failure `insecure` is reset. The caller bounds the time.
Task<Result<SecureConnection>> handshake(StreamPtr insecure, PrivateKey local,
                                         std::optional<PeerId> expectedRemote);

// "/plaintext/2.0.0" for a host's list of security protocols.
SecurityProtocol security();

}  // namespace p2p::plaintext
