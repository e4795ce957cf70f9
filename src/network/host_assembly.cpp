#include "network/host_assembly.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "p2p/autonat/autonat_client.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/relay/relay_transport.hpp"
#include "startup/logger.hpp"

namespace mirl {

p2p::Result<p2p::Multiaddr> sourceMultiAddr(std::int64_t port) {
  if (port < 0 || port > 65535) {
    return p2p::makeError("sourcePort " + std::to_string(port) + " is not a TCP port (0 to 65535)");
  }
  return p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port));
}

p2p::LogHook stackLogHook() {
  return [](p2p::LogLevel level, const std::string& text) {
    const char* name = nullptr;
    switch (level) {
      case p2p::LogLevel::kError:
        name = "error";
        break;
      case p2p::LogLevel::kWarning:
        name = "warning";
        break;
      case p2p::LogLevel::kNotice:
        name = "notice";  // the AutoNAT verdict or the DHT mode changed
        break;
      default:
        return;  // the stack's info and per-connection detail would fill an operator's log
    }
    logger.debug("p2p " + std::string(name) + ": " + text + "\n");
  };
}

p2p::Result<p2p::HostConfig> nodeHostConfig(const p2p::PrivateKey& identity, std::int64_t port) {
  auto listen = sourceMultiAddr(port);
  if (!listen) return listen.error();
  // TCP and WebSocket, secio, yamux before mplex.
  p2p::HostConfig config = p2p::defaultHostConfig();
  config.identity = identity;
  // Dialled: /tcp and /ws addresses, then circuits through relays (which
  // also accept relayed connections; we relay for nobody).
  config.transports.push_back(p2p::relay::relayTransport());
  config.listenAddrs = {std::move(*listen), p2p::relay::circuitListenAddress()};
  config.agentVersion = std::string(kAgentVersion);
  config.log = stackLogHook();
  // Peers whose connections died of network errors are dialled again, so an
  // outage that cut them does not split the network until the next hourly
  // announcement.
  config.redial.enabled = true;
  return config;
}

std::optional<std::string> findActualPort(const std::vector<p2p::Multiaddr>& listenAddresses) {
  for (const auto& address : listenAddresses) {
    if (auto port = address.valueForProtocol(p2p::proto::kTcp)) return port;
  }
  return std::nullopt;
}

p2p::Result<std::shared_ptr<p2p::kad::Dht>> newDHT(p2p::HostFacade& host) {
  return host.run<std::shared_ptr<p2p::kad::Dht>>(
      [](std::shared_ptr<p2p::Host> onIo)
          -> p2p::Task<p2p::Result<std::shared_ptr<p2p::kad::Dht>>> {
        auto dht = p2p::kad::Dht::start(onIo);
        if (dht) onIo->setPeerRouting((*dht)->peerRouting());
        co_return dht;
      },
      std::chrono::seconds(10));
}

void requestDhtRefresh(p2p::HostFacade& host, const std::shared_ptr<p2p::kad::Dht>& dht) {
  if (!dht) return;
  boost::asio::post(host.executor(), [dht] { (void)dht->refresh(); });
}

p2p::Result<std::shared_ptr<p2p::autonat::Client>> startAutonatClient(p2p::HostFacade& host) {
  return host.run<std::shared_ptr<p2p::autonat::Client>>(
      [](std::shared_ptr<p2p::Host> onIo)
          -> p2p::Task<p2p::Result<std::shared_ptr<p2p::autonat::Client>>> {
        if (onIo->isClosed()) co_return p2p::makeError(p2p::ErrorKind::kClosed, "host is closed");
        co_return p2p::autonat::Client::start(onIo);
      },
      std::chrono::seconds(10));
}

}  // namespace mirl
