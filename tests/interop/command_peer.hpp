// A js peer driven by commands on stdin that announces itself with "ID <peer>",
// "LISTEN <multiaddr>" lines and "READY" (kad_peer.js, relay_peer.js).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "interop/node_peer.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::interop {

struct JsPeer {
  std::unique_ptr<NodePeer> process;
  PeerId id;
  Multiaddr address;  // its last LISTEN address
};

// Starts `script` and reads its announcement; failures are test failures
// (the returned peer then lacks a process, ID or address).
inline JsPeer startCommandPeer(const std::string& script, const std::vector<std::string>& args,
                               const NodeScriptOptions& options = {}) {
  using namespace std::chrono_literals;
  std::string error;
  JsPeer peer;
  peer.process = NodePeer::start(script, args, error, options);
  EXPECT_TRUE(peer.process != nullptr) << error;
  if (!peer.process) return peer;
  auto id = peer.process->expect("ID", 60s);
  EXPECT_TRUE(id.has_value()) << peer.process->transcript();
  if (id) peer.id = *PeerId::fromBase58(*id);
  while (auto line = peer.process->readLine(20s)) {
    if (*line == "READY") break;
    if (line->rfind("LISTEN ", 0) == 0) peer.address = *Multiaddr::parse(line->substr(7));
  }
  EXPECT_FALSE(peer.address.empty()) << peer.process->transcript();
  return peer;
}

}  // namespace p2p::interop
