// The Kademlia DHT on a host ("/ipfs/kad/1.0.0"). It keeps the routing
// table from the host's events (a peer enters when identify says it speaks
// the protocol, leaves when it stops or fails a request), runs iterative
// lookups for the host's peer routing, refreshes the table on request and
// every refreshInterval, and, in server mode, serves requests through its
// Responder from records kept in memory. In client mode it only asks: no
// handler, so identify does not list the protocol. The mode follows the
// host's reachability (server only while public, as AutoNAT finds out)
// unless server mode is forced. Everything runs on the host's I/O thread,
// except the reads marked as safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/lookup.hpp"
#include "p2p/kad/lookup_run.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/kad/provider_store.hpp"
#include "p2p/kad/record_store.hpp"
#include "p2p/kad/responder.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p::kad {

struct DhtOptions {
  Config config;
  // Serve the protocol whatever the reachability (tests and benchmarks).
  bool forceServer = false;
};

struct FindPeerResult {
  std::vector<Multiaddr> addresses;  // empty when not found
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
  // Safe from any thread.
  bool isServer() const { return serving_.load(std::memory_order_relaxed); }

  const RoutingTable& routingTable() const { return table_; }
  // Safe from any thread: the table's size and the lookups begun so far
  // (the host's peer routing, closestPeers and those of refreshes).
  std::size_t routingTableSize() const { return tableSize_.load(std::memory_order_relaxed); }
  std::uint64_t lookupsStarted() const { return lookupsStarted_.load(std::memory_order_relaxed); }
  const Config& config() const { return options_.config; }

  // Leaves the host: handler and subscription go, timers and lookups end,
  // the host is let go of. Idempotent.
  void stop();
  bool isStopped() const { return stopped_; }

 private:
  void attach();
  void onHostEvent(const HostEvent& event);
  void applyMode();
  void offerPeer(const PeerId& peer);
  void peerFailed(const PeerId& peer);
  void noteTableSize();

  // One request with its time limit (Config::requestTimeout).
  Task<Result<Message>> request(PeerId peer, Message message);
  // Connects (to known addresses only) and opens a stream for a request.
  Task<Result<StreamPtr>> openRequestStream(PeerId peer, std::function<bool()> wanted);
  Task<ClosestPeersResult> lookupKey(Bytes key, std::optional<PeerId> wanted,
                                     std::chrono::milliseconds limit);
  // One FIND_NODE of a lookup: the reachable peers `peer` names as closer
  // to `key`; a peer that fails leaves the table, one that answers is
  // offered to it.
  Task<Result<std::vector<PeerId>>> askCloser(PeerId peer, Bytes key);
  static Task<void> checkTask(std::shared_ptr<Dht> self, PeerId stale, PeerId fresh);
  static Task<void> refreshTask(std::shared_ptr<Dht> self);
  static Task<void> periodicTask(std::shared_ptr<Dht> self);

  static Task<void> serveInbound(std::weak_ptr<Dht> weak, ProtocolStream stream);
  // The responder's answer; the sender's own addresses it gave go to the
  // peer store, refused provider records to the debug log.
  Result<std::optional<Message>> answer(const PeerId& from, const Message& request);
  // Peers named in an answer: IDs and addresses checked, addresses kept in
  // the peer store. Returns those we could reach.
  std::vector<PeerId> takePeers(const std::vector<PeerInfo>& peers);

  void log(LogLevel level, const std::string& text) const;

  std::shared_ptr<Host> host_;
  DhtOptions options_;
  PeerId localPeer_;
  RoutingTable table_;
  RecordStore records_;
  ProviderStore providers_;
  Responder responder_;
  Reachability reachability_ = Reachability::kUnknown;
  std::atomic<bool> serving_ = false;
  std::atomic<std::size_t> tableSize_ = 0;
  std::atomic<std::uint64_t> lookupsStarted_ = 0;
  bool refreshing_ = false;
  bool stopped_ = false;
  std::uint64_t hostSubscription_ = 0;
  std::set<PeerId> checking_;  // peers under a liveness check
  AsyncSignal stopSignal_;
};

}  // namespace p2p::kad
