// Building the node's host: its settings from the identity key and the
// configured port, and what start-up learns from it once it listens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host/host_config.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace mirl {

// What identify tells peers about this program.
inline constexpr std::string_view kAgentVersion = "mirl-p2p-node/0.1.0";

// "/ip4/0.0.0.0/tcp/<port>"; a port outside 0..65535 is an error, since no
// listen address could be made of it.
p2p::Result<p2p::Multiaddr> sourceMultiAddr(std::int64_t port);

// The host settings: the identity key, the one listen address, the TCP and
// WebSocket transports, yamux before mplex, and our agent version.
p2p::Result<p2p::HostConfig> nodeHostConfig(const p2p::PrivateKey& identity, std::int64_t port);

// The port of the first address (in the given order) that has a TCP
// component, as decimal text; nullopt when none has.
std::optional<std::string> findActualPort(const std::vector<p2p::Multiaddr>& listenAddresses);

// The routing-table refresh of the DHT. The host has no DHT yet, so there is
// nothing to refresh; start-up calls it where the refresh belongs.
void requestDhtRefresh();

}  // namespace mirl
