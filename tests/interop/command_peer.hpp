// A js peer driven by commands on stdin that announces itself with "ID <peer>",
// "LISTEN <multiaddr>" lines and "READY" (the scripts on
// tests/interop/js/command_peer.js: chat, pubsub, kad, relay, libp2p peers).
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
  Multiaddr address;                 // its last LISTEN address
  std::vector<Multiaddr> addresses;  // every LISTEN address

  // Sends a command and waits for the line that answers it (and contains
  // `also`, if given); the rest of that line, "" (and a test failure) if none
  // came within `limit`.
  std::string ask(const std::string& command, const std::string& answer,
                  std::chrono::milliseconds limit = std::chrono::seconds(30),
                  const std::string& also = "") {
    EXPECT_TRUE(process->send(command));
    auto line = process->expect(answer, limit, also);
    EXPECT_TRUE(line.has_value()) << command << "\n" << process->transcript();
    return line.value_or("");
  }
  // Its address with "/p2p/<id>", as our node's -d option takes it.
  std::string target() const {
    const std::string text = address.toString();
    return text.find("/p2p/") == std::string::npos ? text + "/p2p/" + id.toBase58() : text;
  }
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
    if (line->rfind("LISTEN ", 0) == 0) {
      auto address = Multiaddr::parse(line->substr(7));
      EXPECT_TRUE(address.ok()) << *line;
      if (!address) continue;
      peer.address = *address;
      peer.addresses.push_back(*address);
    }
  }
  EXPECT_FALSE(peer.address.empty()) << peer.process->transcript();
  return peer;
}

}  // namespace p2p::interop
