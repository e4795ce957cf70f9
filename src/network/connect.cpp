#include "network/connect.hpp"

#include <utility>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "startup/logger.hpp"

namespace mirl {

void connectToTarget(std::stop_token ctx, p2p::HostFacade& host, const std::string& dest) {
  auto address = p2p::Multiaddr::parse(dest);
  if (!address) {
    logger.error("Invalid multi address " + dest);
    return;
  }
  // The last component names the peer; what comes before it is where to dial.
  auto split = address->splitLast();
  if (!split || split->second.code != p2p::proto::kP2p) {
    logger.error("Invalid address info " + dest);
    return;
  }
  auto peer = p2p::PeerId::fromBytes(split->second.value);
  if (!peer) {
    logger.error("Invalid address info " + dest);
    return;
  }
  std::vector<p2p::Multiaddr> transport;
  if (!split->first.empty()) transport.push_back(std::move(split->first));
  // Ourselves, no known address, a failed dial and a cancelled context all
  // come back as an error of the host.
  if (!host.connect(*peer, std::move(transport), std::move(ctx))) {
    logger.error("Invalid address " + dest + " is not pingable");
  }
}

}  // namespace mirl
