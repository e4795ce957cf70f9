// What attacks are made of: raw multistream bytes, chat lines as nodes
// publish them, and the addresses nodes print.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "p2p/common/bytes.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/varint.hpp"
#include "schema/codec.hpp"
#include "support/loopback_host_config.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;

inline p2p::Bytes text(const std::string& value) {
  return p2p::Bytes(value.begin(), value.end());
}

inline void append(p2p::Bytes& out, const p2p::Bytes& part) {
  out.insert(out.end(), part.begin(), part.end());
}

// One multistream message: varint length, the text, a line feed.
inline p2p::Bytes message(const std::string& line) {
  p2p::Bytes out = p2p::encodeVarint(line.size() + 1);
  append(out, text(line + "\n"));
  return out;
}

inline const std::string kTopic = "mirl-p2p-node-pubsub";

// The data of a chat line as nodes publish it.
inline p2p::Bytes chatData(const std::string& line) {
  Request request;
  request.type = Request_Type::SEND_MESSAGE;
  request.sendMessage =
      SendMessage{.data = line, .created = 1700000000, .id = std::string(10, 'i')};
  auto bytes = encodeRequest(request);
  EXPECT_TRUE(bytes.ok());
  return bytes ? *bytes : p2p::Bytes{};
}

// The chat line a message carries, "" when it carries none.
inline std::string chatLine(const p2p::Bytes& data) {
  auto request = decodeRequest(data);
  if (!request || !request->sendMessage || !request->sendMessage->data) return "";
  return *request->sendMessage->data;
}

// Hosts beside the node keep the node's own negotiation timeouts.
inline p2p::HostConfig peerHostConfig() { return loopbackHostConfig(Negotiations::kDefault); }

// "/ip4/…/tcp/…/p2p/<id>" split into the peer and its address.
inline std::pair<p2p::PeerId, p2p::Multiaddr> splitNodeAddress(const std::string& text) {
  const auto at = text.rfind("/p2p/");
  auto peer = p2p::PeerId::fromBase58(text.substr(at + 5));
  auto address = p2p::Multiaddr::parse(text.substr(0, at));
  EXPECT_TRUE(peer.ok() && address.ok()) << text;
  return {peer ? *peer : p2p::PeerId{}, address ? *address : p2p::Multiaddr{}};
}

}  // namespace mirl::testing
