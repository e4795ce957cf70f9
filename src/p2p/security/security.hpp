// A connection security protocol as the upgrader sees it: the protocol ID
// that multistream-select agrees on, then a handshake that turns the raw
// stream into a secured one and names the peer at the other end. Secio is
// the default; a host may be given others (plaintext for tests).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

struct SecureConnection {
  StreamPtr stream;  // what the muxer runs on
  PeerId remotePeer;
  PublicKey remoteKey;
};

// Runs over `insecure` right after the protocol was agreed. With
// `expectedRemote` set (when dialling a known peer) a different remote
// identity is an error; a remote with our own key is refused. On any failure
// `insecure` is reset. The caller bounds the time it may take.
using SecurityHandshake = std::function<Task<Result<SecureConnection>>(
    StreamPtr insecure, PrivateKey local, std::optional<PeerId> expectedRemote)>;

struct SecurityProtocol {
  std::string protocolId;
  SecurityHandshake handshake;
};

// The identity checks every handshake ends with: `remote` is not us and, when
// we dialled a known peer, is that peer. kMalformed otherwise.
Status checkRemoteIdentity(const PeerId& remote, const PeerId& local,
                           const std::optional<PeerId>& expectedRemote);

}  // namespace p2p
