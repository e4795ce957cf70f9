// Building the node's host: its settings from the identity key and the
// configured port, and what start-up learns from it once it listens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/autonat/autonat_client.hpp"
#include "p2p/common/log_hook.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host/host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/kad/dht.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace mirl {

// What identify tells peers about this program.
inline constexpr std::string_view kAgentVersion = "mirl-p2p-node/0.2.0";

// "/ip4/0.0.0.0/tcp/<port>"; a port outside 0..65535 is an error, since no
// listen address could be made of it.
p2p::Result<p2p::Multiaddr> sourceMultiAddr(std::int64_t port);

// The stack's errors and warnings (a peer that broke the protocol, a
// connection or stream that failed and why) and its notices (the AutoNAT
// verdict or the DHT mode changed, so the log tells whether the node is
// reachable) as debug lines of the main log, one line each:
// "p2p error: <text>", "p2p warning: <text>", "p2p notice: <text>". The
// node's own lines keep their levels; the stack's info and per-connection
// detail stay out of an operator's log.
p2p::LogHook stackLogHook();

// The host settings: the identity key, the one listen address, the TCP and
// WebSocket transports, yamux before mplex, our agent version and the
// stack log hook.
p2p::Result<p2p::HostConfig> nodeHostConfig(const p2p::PrivateKey& identity, std::int64_t port);

// The port of the first address (in the given order) that has a TCP
// component, as decimal text; nullopt when none has.
std::optional<std::string> findActualPort(const std::vector<p2p::Multiaddr>& listenAddresses);

// The Kademlia DHT on the host with its default settings, in automatic mode
// (a client until the host is known to be reachable), installed as the
// host's peer routing: a connect to a peer with no known address looks the
// peer up. Fails when the host is closed.
p2p::Result<std::shared_ptr<p2p::kad::Dht>> newDHT(p2p::HostFacade& host);

// Asks the DHT to refresh its routing table, without waiting; the request
// is dropped when a refresh is already running. Never fails.
void requestDhtRefresh(p2p::HostFacade& host, const std::shared_ptr<p2p::kad::Dht>& dht);

// The AutoNAT client on the host: asks peers that offer AutoNAT to dial us
// back and sets the host's reachability from their answers, which switches
// the DHT between client and server mode. The caller keeps it; dropping it
// stops it. Fails when the host is closed.
p2p::Result<std::shared_ptr<p2p::autonat::Client>> startAutonatClient(p2p::HostFacade& host);

}  // namespace mirl
