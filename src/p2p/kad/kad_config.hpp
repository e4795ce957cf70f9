// Settings of the Kademlia DHT, each with its reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace p2p::kad {

inline constexpr std::string_view kProtocolId = "/ipfs/kad/1.0.0";

// Largest message (its protobuf bytes) we read or send: records travel
// whole inside one message, and a peer must not make us buffer more.
inline constexpr std::size_t kMaxMessageSize = 4 * 1024 * 1024;
// Peers in one list of a message: a server answers with k of them, so
// anything far beyond that is a broken or hostile peer.
inline constexpr std::size_t kMaxPeersPerList = 200;
// Addresses of one peer in a message; kept ones are fewer (kMaxAddressesKept).
inline constexpr std::size_t kMaxAddressesPerPeerInMessage = 256;
// Addresses of one peer that we pass on to the peer store.
inline constexpr std::size_t kMaxAddressesKept = 16;

struct Config {
  // Bucket size and replication parameter k: peers per bucket, peers in
  // every answer, peers that must have answered for a lookup to end.
  std::size_t bucketSize = 20;
  // Requests of one lookup in flight at once.
  std::size_t concurrency = 10;
  // The closest peers that answered (not just were tried) before a lookup
  // may end: failures near the target push the lookup further.
  std::size_t resiliency = 3;

  // One request: connect (if needed), open the stream, write, read.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // A lookup for the host's peer routing; the host's dial limit bounds the
  // lookup and the dial together as well.
  std::chrono::milliseconds findPeerTimeout{std::chrono::seconds(60)};
  // An inbound stream left silent between requests this long is closed.
  std::chrono::milliseconds inboundIdle{std::chrono::seconds(60)};

  // Routing-table refresh: at start, then this often; each of its lookups
  // is cut at refreshQueryTimeout.
  std::chrono::milliseconds refreshInterval{std::chrono::minutes(10)};
  std::chrono::milliseconds refreshQueryTimeout{std::chrono::seconds(60)};
  // While the table holds at most smallTable peers, connected peers that
  // speak the protocol are offered to it this often.
  std::chrono::milliseconds fillInterval{std::chrono::minutes(2)};
  std::size_t smallTable = 10;

  // Records and provider records are kept this long.
  std::chrono::milliseconds recordTtl{std::chrono::hours(36)};
};

}  // namespace p2p::kad
