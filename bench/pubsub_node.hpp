// One of our pubsub nodes on loopback for the network benchmarks: a host with
// a fresh Ed25519 key listening on 127.0.0.1, and pubsub on it. A failure
// ends the program with the bench's name and the reason.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"

namespace bench {

struct PubsubNode {
  std::unique_ptr<p2p::HostFacade> host;
  std::unique_ptr<p2p::pubsub::PubsubFacade> pubsub;  // closed before the host
  p2p::Multiaddr address;
  ~PubsubNode() {
    if (pubsub) (void)pubsub->close();
    if (host) (void)host->close();
  }
};

inline std::unique_ptr<PubsubNode> startPubsubNode(const char* bench) {
  auto fail = [bench](const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
    std::exit(1);
  };
  p2p::HostConfig config = p2p::defaultHostConfig();
  auto key = p2p::PrivateKey::generateEd25519();
  if (!key) fail("key: " + key.message());
  config.identity = *key;
  config.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto node = std::make_unique<PubsubNode>();
  auto host = p2p::HostFacade::start(std::move(config));
  if (!host) fail("host: " + host.message());
  node->host = std::move(*host);
  auto pubsub = p2p::pubsub::PubsubFacade::start(*node->host);
  if (!pubsub) fail("pubsub: " + pubsub.message());
  node->pubsub = std::move(*pubsub);
  auto addresses = node->host->listenAddresses();
  if (!addresses || addresses->empty()) fail("no listen address");
  node->address = addresses->front();
  return node;
}

}  // namespace bench
