// What of an identify message can be trusted: its public key must belong to
// the peer of the connection, and a signed peer record must be the peer's own
// and validly signed, else its unsigned listen addresses are used. The
// record's signature is checked later, when its addresses are first needed
// (PeerStore::addSignedAddresses).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/identify/identify_message.hpp"
#include "p2p/record/peer_record.hpp"

namespace p2p::identify {

struct CheckedIdentify {
  std::optional<PublicKey> publicKey;  // when the message carried one
  std::vector<Multiaddr> addresses;    // the unsigned listen addresses
  // The peer's own signed record (at most kMaxListenAddrs addresses), its
  // signature not checked yet: once it is, its addresses replace `addresses`.
  std::optional<UncheckedPeerRecord> record;
  std::string recordProblem;  // why a signed record that came is not usable
};

// Fails when the message carries a public key that is malformed or not the
// key of `peer`.
Result<CheckedIdentify> checkIdentify(const IdentifyMessage& message, const PeerId& peer);

}  // namespace p2p::identify
