// The configuration of a test host: a fresh identity, listening on an
// ephemeral port of 127.0.0.1, and dials bounded well below a test's limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "p2p/crypto/keys.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace mirl::testing {

enum class Negotiations {
  kShort,    // 5 s for an upgrade, identify and a stream's protocol: fails fast
  kDefault,  // the node's own timeouts (hosts beside a node process under attack)
};

inline p2p::HostConfig loopbackHostConfig(Negotiations negotiations = Negotiations::kShort) {
  using namespace std::chrono_literals;
  p2p::HostConfig config = p2p::defaultHostConfig();
  auto key = p2p::PrivateKey::generateEd25519();
  EXPECT_TRUE(key.ok()) << key.message();
  if (key) config.identity = *key;
  config.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  config.timeouts.dial = 10s;
  if (negotiations == Negotiations::kShort) {
    config.timeouts.upgrade = 5s;
    config.timeouts.identify = 5s;
    config.timeouts.streamNegotiation = 5s;
  }
  return config;
}

}  // namespace mirl::testing
