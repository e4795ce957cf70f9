// The server side of the DHT as pure logic: the answer to one decoded
// request from the routing table, the record and provider stores, and what
// the node knows of other peers (passed in as functions: no host, no I/O).
// FIND_NODE names the asked peer alone when we know its addresses (or
// ourselves, for our own ID), else the k closest peers of the table;
// GET_VALUE and GET_PROVIDERS add what the stores hold for the key; PUT_VALUE
// stores a valid record and echoes the request; ADD_PROVIDER takes only the
// sender as a provider and is not answered; PING is echoed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/common/result.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/kad/provider_store.hpp"
#include "p2p/kad/record_store.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::kad {

// What the responder reads of the node besides its stores.
struct NodeView {
  // Known addresses of a peer (the peer store); a peer without any is never
  // named in an answer, since the asker could not reach it.
  std::function<std::vector<Multiaddr>(const PeerId&)> addresses;
  std::function<bool(const PeerId&)> isConnected;
  // Our own addresses as we advertise them.
  std::function<std::vector<Multiaddr>()> ownAddresses;
  // The timeReceived stamped on a stored record (timeReceivedNow()).
  std::function<Bytes()> timeReceived;
};

// Now as RFC 3339 text in UTC, as records carry it.
Bytes timeReceivedNow();

struct Answer {
  std::optional<Message> reply;  // nullopt: nothing is sent back
  // ADD_PROVIDER: the checked addresses the sender gave for itself, for the
  // peer store (so that GET_PROVIDERS can name it).
  std::vector<Multiaddr> senderAddresses;
  // ADD_PROVIDER: why the provider store refused the sender (a full store
  // is no breach of the protocol: the stream goes on).
  std::vector<std::string> refusals;
};

class Responder {
 public:
  // `bucketSize` is k, the number of peers in an answer. The table and the
  // stores must outlive the responder.
  Responder(PeerId local, std::size_t bucketSize, const RoutingTable& table, RecordStore& records,
            ProviderStore& providers, NodeView node);

  // The answer to `request` from `from`; an error for a request that breaks
  // the protocol (its stream is then reset).
  Result<Answer> answer(const PeerId& from, const Message& request);

 private:
  std::vector<PeerInfo> closerPeers(const Bytes& key, const PeerId& requester) const;
  std::optional<PeerInfo> peerInfo(const PeerId& peer) const;
  PeerInfo selfInfo() const;

  PeerId local_;
  std::size_t bucketSize_;
  const RoutingTable& table_;
  RecordStore& records_;
  ProviderStore& providers_;
  NodeView node_;
};

}  // namespace p2p::kad
