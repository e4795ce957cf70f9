#include "network/connect.hpp"

#include <utility>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "startup/logger.hpp"

namespace mirl {

namespace {

struct Target {
  p2p::PeerId peer;
  std::vector<p2p::Multiaddr> transport;  // where to dial; may be empty
};

// The peer and address of `dest`, or the Error line that says why not.
p2p::Result<Target> parseTarget(const std::string& dest) {
  auto address = p2p::Multiaddr::parse(dest);
  if (!address) return p2p::makeError("Invalid multi address " + dest);
  // The last component names the peer; what comes before it is where to dial.
  auto split = address->splitLast();
  if (!split || split->second.code != p2p::proto::kP2p) {
    return p2p::makeError("Invalid address info " + dest);
  }
  auto peer = p2p::PeerId::fromBytes(split->second.value);
  if (!peer) return p2p::makeError("Invalid address info " + dest);
  Target target{std::move(*peer), {}};
  if (!split->first.empty()) target.transport.push_back(std::move(split->first));
  return target;
}

}  // namespace

bool isConnectedTarget(const p2p::HostFacade& host, const std::string& dest) {
  auto target = parseTarget(dest);
  return target && !host.isClosing() && host.isConnected(target->peer);
}

void connectToTarget(std::stop_token ctx, p2p::HostFacade& host, const std::string& dest) {
  auto target = parseTarget(dest);
  if (!target) {
    logger.error(target.message());
    return;
  }
  auto& peer = target->peer;
  auto& transport = target->transport;
  // Ourselves, no known address, a failed dial and a cancelled context all
  // come back as an error of the host.
  auto connected = host.connect(peer, std::move(transport), std::move(ctx));
  if (connected) return;
  // A node that is stopping has nothing to report about peers it no longer
  // wants.
  if (host.isClosing()) return;
  // The reason first: the node's own line ends without a line feed.
  logger.debug("connect to " + dest + " failed: " + connected.message() + "\n");
  logger.error("Invalid address " + dest + " is not pingable");
}

}  // namespace mirl
