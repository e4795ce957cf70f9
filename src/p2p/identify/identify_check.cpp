/*
 * Compares what an identify message claims with the peer of its connection. A bad public key fails
 * the whole check, while an unusable signed record is only noted in recordProblem and leaves the
 * unsigned addresses in place.
 */
#include "p2p/identify/identify_check.hpp"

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
  auto record = readSignedPeerRecord(*message.signedPeerRecord);
  if (!record) {
    checked.recordProblem = "signed peer record: " + record.message();
  } else if (record->record.peerId != peer) {
    checked.recordProblem = "signed peer record of another peer";
  } else {
    auto& addresses = record->record.addrs;
    // Only for longer lists, as resize() would fill a shorter one up with empty addresses.
    if (addresses.size() > kMaxListenAddrs) addresses.resize(kMaxListenAddrs);
    checked.record = std::move(*record);
  }
  return checked;
}

}  // namespace p2p::identify
