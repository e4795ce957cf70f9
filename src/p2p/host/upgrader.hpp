// Turns a raw connection into a secured, multiplexed one: multistream-select
// of a security protocol ("/secio/1.0.0" unless the host was given others),
// its handshake, then multistream-select of a muxer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/muxer/muxed_connection.hpp"
#include "p2p/net/stream.hpp"
#include "p2p/security/security.hpp"

namespace p2p {

struct UpgradedConnection {
  MuxedConnectionPtr muxed;
  PeerId remotePeer;
  PublicKey remoteKey;
  std::string muxer;  // protocol ID of the muxer chosen
};

struct UpgradeSettings {
  PrivateKey identity;
  PeerId localPeer;
  // Both in order of preference; a dialer offers them in this order.
  std::vector<SecurityProtocol> security;
  std::vector<Muxer> muxers;
};

// Dialer side; `expected` is the peer we meant to reach. The caller bounds
// the time it may take by resetting `raw`. On failure `raw` is reset.
Task<Result<UpgradedConnection>> upgradeOutbound(boost::asio::any_io_executor executor,
                                                 StreamPtr raw, const UpgradeSettings& settings,
                                                 PeerId expected);

// Listener side.
Task<Result<UpgradedConnection>> upgradeInbound(boost::asio::any_io_executor executor,
                                                StreamPtr raw, const UpgradeSettings& settings);

}  // namespace p2p
