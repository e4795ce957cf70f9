// The swarm: the connection layer under the host. It owns the transports and
// their listeners, dials (all of a peer's direct addresses together, relayed
// ones only when no direct one worked), upgrades raw connections (security,
// then a muxer) and keeps the connections of each peer. It knows nothing of
// protocols, the peer store or events: it tells its owner through hooks.
// Everything runs on the one I/O thread; nothing here takes a lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/common/log_hook.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/connection.hpp"
#include "p2p/host/pending_inbound.hpp"
#include "p2p/host/swarm_stats.hpp"
#include "p2p/host/upgrader.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

struct SwarmSettings {
  UpgradeSettings upgrade;
  // Dialling one peer, all its addresses together.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(60)};
  // Security and muxer negotiation of one new connection.
  std::chrono::milliseconds upgradeTimeout{std::chrono::seconds(30)};
  // Inbound connections still in their handshake at once; a newcomer beyond
  // it displaces the oldest silent (else oldest) one (see pending_inbound.hpp).
  std::size_t maxPendingInbound = 64;
  // An inbound connection that sends no byte this long after accept is
  // dropped; an honest dialler speaks first and at once.
  std::chrono::milliseconds inboundFirstBytes{std::chrono::seconds(10)};
  LogHook log;
};

// What the swarm tells its owner, on the I/O thread.
struct SwarmHooks {
  // A new connection, before its streams are served.
  std::function<void(const ConnectionPtr&, bool firstOfPeer)> connectionAdded;
  // A connection ended.
  std::function<void(const ConnectionPtr&, bool lastOfPeer)> connectionRemoved;
  // A stream the peer opened; the owner negotiates its protocol.
  std::function<void(const ConnectionPtr&, StreamPtr)> inboundStream;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  Swarm(const boost::asio::any_io_executor& executor, SwarmSettings settings, SwarmHooks hooks);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  void addTransport(TransportPtr transport);
  bool hasTransports() const { return !transports_.empty(); }
  // Whether some transport dials `address`; logs at debug when none does.
  bool canDial(const Multiaddr& address, const PeerId& peer) const;

  // Binds `address` with the first transport that listens on it; accepting
  // starts with startListening().
  Status listen(const Multiaddr& address);
  void startListening();
  // The addresses really bound (port 0 replaced by the chosen port).
  std::vector<Multiaddr> listenAddresses() const;

  // Dials `addresses` of `peer` (direct ones together, then relayed ones)
  // until `deadline` (the caller's share of the dial time limit); the first
  // connection upgraded wins.
  Task<Result<ConnectionPtr>> dial(PeerId peer, std::vector<Multiaddr> addresses,
                                   std::chrono::steady_clock::time_point deadline);

  std::vector<PeerId> connectedPeers() const;
  bool isConnected(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections(const PeerId& peer) const;
  std::vector<ConnectionPtr> openConnections(const PeerId& peer) const;
  // The newest open direct connection, else the newest relayed one.
  ConnectionPtr bestConnection(const PeerId& peer) const;
  ConnectionPtr connection(std::uint64_t id) const;

  // Stops listening, aborts dials and handshakes, closes every connection
  // (their ends still reach connectionRemoved). Idempotent.
  void close();
  bool isClosed() const { return closed_; }

  const SwarmStats& stats() const { return stats_; }
  // Inbound connections in their handshake now.
  std::size_t pendingInbound() const { return pendingInbound_.size(); }

 private:
  struct DialRace;

  void log(LogLevel level, const std::string& text) const;
  Task<void> acceptLoop(Listener* listener);
  Task<void> handleInbound(RawConnection raw, PendingInbound::Ticket pending,
                           std::shared_ptr<CancelSlot> slot);
  Task<Result<ConnectionPtr>> dialAll(PeerId peer, std::vector<Multiaddr> addresses,
                                      std::chrono::steady_clock::time_point deadline);
  Task<Result<ConnectionPtr>> raceAddresses(PeerId peer, std::vector<Multiaddr> addresses,
                                            std::chrono::steady_clock::time_point deadline);
  Task<void> dialAttempt(std::shared_ptr<DialRace> race, PeerId peer, Multiaddr address);
  ConnectionPtr addConnection(UpgradedConnection upgraded, const RawConnection& raw,
                              Direction direction);
  void removeConnection(const ConnectionPtr& connection);
  Task<void> serveConnection(ConnectionPtr connection);

  // Tracks an abortable step so close() can abort it.
  std::shared_ptr<CancelSlot> trackCancel();
  void untrackCancel(const std::shared_ptr<CancelSlot>& slot);

  boost::asio::any_io_executor executor_;
  SwarmSettings settings_;
  SwarmHooks hooks_;
  bool closed_ = false;
  SwarmStats stats_;

  std::vector<TransportPtr> transports_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  PendingInbound pendingInbound_;
  std::uint64_t nextConnectionId_ = 1;
  std::unordered_map<PeerId, std::vector<ConnectionPtr>> connections_;
  std::unordered_map<std::uint64_t, ConnectionPtr> byId_;
  std::unordered_set<std::shared_ptr<CancelSlot>> cancelSlots_;
};

}  // namespace p2p
