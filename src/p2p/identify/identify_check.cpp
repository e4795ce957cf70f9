#include "p2p/identify/identify_check.hpp"

#include "p2p/record/peer_record.hpp"

namespace p2p::identify {

Result<CheckedIdentify> checkIdentify(const IdentifyMessage& message, const PeerId& peer) {
  CheckedIdentify checked;
  if (message.publicKey) {
    auto key = PublicKey::unmarshal(*message.publicKey);
    if (!key) return makeError("identify: bad public key: " + key.message());
    if (!peer.matches(*key)) return makeError("identify: public key does not match the peer ID");
    checked.publicKey = std::move(*key);
  }
  checked.addresses = message.listenAddrs;
  if (!message.signedPeerRecord) return checked;
  auto record = openSignedPeerRecord(*message.signedPeerRecord);
  if (!record) {
    checked.recordProblem = "signed peer record: " + record.message();
  } else if (record->peerId != peer) {
    checked.recordProblem = "signed peer record of another peer";
  } else {
    checked.addresses = record->addrs;
    if (checked.addresses.size() > kMaxListenAddrs) checked.addresses.resize(kMaxListenAddrs);
    checked.addressesCertified = true;
  }
  return checked;
}

}  // namespace p2p::identify
