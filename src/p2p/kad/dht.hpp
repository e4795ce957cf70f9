// The Kademlia DHT on a host ("/ipfs/kad/1.0.0"). It keeps the routing
// table from the host's events (a peer enters when identify says it speaks
// the protocol, leaves when it stops or fails a request), runs iterative
// lookups for the host's peer routing, refreshes the table on request and
// every refreshInterval, and, in server mode, answers FIND_NODE, GET_VALUE,
// PUT_VALUE, GET_PROVIDERS, ADD_PROVIDER and PING from records kept in
// memory. In client mode it only asks: no handler, so identify does not list
// the protocol. The mode follows the host's reachability (server only while
// public, as AutoNAT finds out) unless server mode is forced. Everything runs on the host's
// I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/lookup.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/kad/provider_store.hpp"
#include "p2p/kad/record_store.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p::kad {

struct DhtOptions {
  Config config;
  // Serve the protocol whatever the reachability (tests and benchmarks).
  bool forceServer = false;
};

struct LookupStats {
  std::size_t rounds = 0;   // request waves
  std::size_t queried = 0;  // requests sent
  bool timedOut = false;
};

struct FindPeerResult {
  std::vector<Multiaddr> addresses;  // empty when not found
  LookupStats stats;
};

struct ClosestPeersResult {
  std::vector<PeerId> peers;  // closest first
  LookupStats stats;
};

class Dht : public std::enable_shared_from_this<Dht> {
 public:
  // Follows the host's events and starts the periodic work; serves at once
  // when server mode is forced. Call on the I/O thread.
  static Result<std::shared_ptr<Dht>> start(std::shared_ptr<Host> host, DhtOptions options = {});
  Dht(std::shared_ptr<Host> host, DhtOptions options);
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // For Host::setPeerRouting: the addresses findPeer learns.
  PeerRouting peerRouting();
  // A FIND_NODE lookup for `peer`, ended as soon as an answer gives its
  // addresses, or after findPeerTimeout.
  Task<FindPeerResult> findPeer(PeerId peer);
  // The k closest peers to `key` that answered a FIND_NODE lookup.
  Task<ClosestPeersResult> closestPeers(Bytes key, std::chrono::milliseconds limit);

  // Starts a refresh of the routing table; false (the request is dropped)
  // when one is running already.
  bool refresh();
  bool refreshing() const { return refreshing_; }

  // What is known of our reachability from outside; the host's
  // reachability events call it too.
  void setReachability(Reachability reachability);
  Reachability reachability() const { return reachability_; }
  bool isServer() const { return serving_; }

  const RoutingTable& routingTable() const { return table_; }
  const Config& config() const { return options_.config; }

  // Leaves the host: handler and subscription go, timers and lookups end,
  // the host is let go of. Idempotent.
  void stop();
  bool isStopped() const { return stopped_; }

 private:
  struct Exchange;
  struct LookupRun;

  void attach();
  void onHostEvent(const HostEvent& event);
  void applyMode();
  void offerPeer(const PeerId& peer);
  void peerFailed(const PeerId& peer);

  Task<Result<Message>> request(PeerId peer, Message message, bool expectAnswer);
  static Task<void> exchangeTask(std::shared_ptr<Dht> self, std::shared_ptr<Exchange> exchange,
                                 PeerId peer, Message message, bool expectAnswer);
  Task<ClosestPeersResult> runLookup(Bytes key, std::optional<PeerId> wanted,
                                     std::chrono::milliseconds limit);
  static Task<void> queryTask(std::shared_ptr<Dht> self, std::shared_ptr<LookupRun> run,
                              PeerId peer);
  static Task<void> checkTask(std::shared_ptr<Dht> self, PeerId stale, PeerId fresh);
  static Task<void> refreshTask(std::shared_ptr<Dht> self);
  static Task<void> periodicTask(std::shared_ptr<Dht> self);

  static Task<void> serveInbound(std::weak_ptr<Dht> weak, ProtocolStream stream);
  // The answer to one request (nullopt: none is sent); an error for a
  // request that breaks the protocol.
  Result<std::optional<Message>> answer(const PeerId& from, const Message& request);
  std::vector<PeerInfo> closerPeers(const Bytes& key, const PeerId& requester) const;
  std::optional<PeerInfo> peerInfo(const PeerId& peer) const;
  PeerInfo selfInfo() const;
  // Peers named in an answer: IDs and addresses checked, addresses kept in
  // the peer store. Returns those we could reach.
  std::vector<PeerId> takePeers(const std::vector<PeerInfo>& peers);
  std::vector<Multiaddr> checkedAddresses(const std::vector<Bytes>& addrs) const;

  void log(LogLevel level, const std::string& text) const;

  std::shared_ptr<Host> host_;
  DhtOptions options_;
  PeerId localPeer_;
  RoutingTable table_;
  RecordStore records_;
  ProviderStore providers_;
  Reachability reachability_ = Reachability::kUnknown;
  bool serving_ = false;
  bool refreshing_ = false;
  bool stopped_ = false;
  std::uint64_t hostSubscription_ = 0;
  std::set<PeerId> checking_;  // peers under a liveness check
  AsyncSignal stopSignal_;
};

}  // namespace p2p::kad
