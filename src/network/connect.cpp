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
  auto connected = host.connect(*peer, std::move(transport), std::move(ctx));
  if (connected) return;
  // A node that is stopping has nothing to report about peers it no longer
  // wants.
  if (host.isClosing()) return;
  // The reason first: the node's own line ends without a line feed.
  logger.debug("connect to " + dest + " failed: " + connected.message() + "\n");
  logger.error("Invalid address " + dest + " is not pingable");
}

}  // namespace mirl
