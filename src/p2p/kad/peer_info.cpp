/*
 * Turns the raw address bytes a peer sent into parsed, distinct Multiaddr values, and builds the
 * entry that names a peer in a message; the same cap limits both lists.
 */
#include "p2p/kad/peer_info.hpp"

#include <algorithm>

#include "p2p/kad/kad_config.hpp"

namespace p2p::kad {

std::vector<Multiaddr> checkedAddresses(const std::vector<Bytes>& addrs) {
  std::vector<Multiaddr> out;
  for (const auto& bytes : addrs) {
    if (out.size() >= kMaxAddressesKept) break;
    // Size is tested before parsing, so an oversized entry costs no parse. Skipped entries do not
    // count toward the cap.
    if (bytes.empty() || bytes.size() > kMaxMultiaddrBytes) continue;
    auto address = Multiaddr::fromBytes(bytes);
    if (!address || address->empty()) continue;
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  return out;
}

PeerInfo describePeer(const PeerId& peer, const std::vector<Multiaddr>& addresses, bool connected) {
  PeerInfo info;
  info.id = peer.bytes();
  for (const auto& address : addresses) {
    if (info.addrs.size() >= kMaxAddressesKept) break;
    info.addrs.push_back(address.bytes());
  }
  info.connection = connected ? ConnectionType::kConnected : ConnectionType::kNotConnected;
  return info;
}

}  // namespace p2p::kad
