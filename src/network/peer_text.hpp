// The text forms under which nodes name each other: base58 peer ID, short
// peer ID (chat display) and node address (printed for -d, sent in node info).
#pragma once

#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace mirl {

// Base58 text (Bitcoin alphabet) of peer ID bytes; any bytes are accepted, so
// that a peer's ID can be shown exactly as it arrived.
std::string peerIdBase58(p2p::ByteView peerIdBytes);
std::string peerIdBase58(const p2p::PeerId& id);

// "<peer.ID Qm*abcdef>": the first 2 and last 6 characters of a base58 text
// longer than 10 characters, otherwise "<peer.ID " + text + ">".
std::string shortPeerIdFromBase58(std::string_view base58);
std::string shortPeerId(p2p::ByteView peerIdBytes);
std::string shortPeerId(const p2p::PeerId& id);

// "/ip4/<ip>/tcp/<port>/p2p/<id>" with the three texts inserted unchanged.
std::string getNodeString(std::string_view ip, std::string_view port, std::string_view id);

}  // namespace mirl
