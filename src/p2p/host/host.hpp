// The host: listens, dials, secures and multiplexes connections (the swarm),
// keeps the peer store, routes inbound streams to protocol handlers, runs
// identify and answers ping. Every member runs on the one I/O thread of the
// stack (the executor given at creation); nothing here takes a lock. Threads
// of the application go through HostFacade instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/connection.hpp"
#include "p2p/host/deadline.hpp"
#include "p2p/host/host_config.hpp"
#include "p2p/host/host_events.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/host/pending_inbound.hpp"
#include "p2p/host/transport.hpp"
#include "p2p/host/upgrader.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

class IdentifyService;

// A stream whose protocol has been agreed on.
struct ProtocolStream {
  StreamPtr stream;
  std::string protocol;
  ConnectionInfo connection;
};

// Serves one inbound stream; runs as its own coroutine and owns the stream
// (it must end it: close both ways or reset).
using StreamHandler = std::function<Task<void>(ProtocolStream)>;

// Where the host looks for addresses of a peer it knows none of (the DHT).
using PeerRouting = std::function<Task<std::vector<Multiaddr>>(PeerId)>;

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Binds the listen addresses and starts accepting. Fails when an address
  // cannot be bound or the configuration is unusable.
  static Result<std::shared_ptr<Host>> create(const boost::asio::any_io_executor& executor,
                                              HostConfig config);
  ~Host();

  const PeerId& peerId() const { return localPeer_; }
  const PrivateKey& identity() const { return config_.identity; }
  const HostConfig& config() const { return config_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // The addresses really bound (port 0 replaced by the chosen port).
  std::vector<Multiaddr> listenAddresses() const;
  // What we tell peers: listen addresses with 0.0.0.0 / :: replaced by the
  // addresses of the machine's interfaces.
  std::vector<Multiaddr> advertisedAddresses() const;
  // Our addresses as peers reported seeing them (identify), newest last.
  const std::vector<Multiaddr>& observedAddresses() const { return observedAddresses_; }

  std::vector<PeerId> connectedPeers() const;
  bool isConnected(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections(const PeerId& peer) const;

  // Connects to `peer`: at once if a connection exists; otherwise dials
  // `addresses` (kept briefly in the peer store) together with those already
  // known, all within the dial time limit, then waits until the identify
  // exchange on the new connection has ended. Concurrent calls for one peer
  // share one dial. Addresses may end in /p2p/<peer>.
  Task<Status> connect(PeerId peer, std::vector<Multiaddr> addresses);

  // Opens a stream on a connection to `peer` (no dial) and agrees on the
  // first of `protocols` that the peer supports.
  Task<Result<ProtocolStream>> newStream(PeerId peer, std::vector<std::string> protocols);

  // Handlers by protocol ID; a change is pushed to connected peers.
  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  void setPeerRouting(PeerRouting routing) { peerRouting_ = std::move(routing); }

  PeerStore& peerStore() { return peerStore_; }
  const PeerStore& peerStore() const { return peerStore_; }

  std::uint64_t subscribe(HostEventHandler handler);
  void unsubscribe(std::uint64_t subscription);

  // Stops listening, aborts dials, closes every connection; pending connects
  // fail. Handlers and subscribers are dropped. Idempotent.
  void close();
  bool isClosed() const { return closed_; }

  void log(LogLevel level, const std::string& text) const;

  Host(const boost::asio::any_io_executor& executor, HostConfig config, PeerId localPeer);

 private:
  friend class IdentifyService;

  struct DialJob;
  struct DialRace;

  void startListening();
  Task<void> acceptLoop(TcpListener* listener);
  Task<void> handleInbound(RawConnection raw);
  Task<void> runDial(std::shared_ptr<DialJob> job);
  Task<Result<ConnectionPtr>> dialAny(PeerId peer, std::vector<Multiaddr> addresses);
  Task<void> dialAttempt(std::shared_ptr<DialRace> race, PeerId peer, Multiaddr address);
  std::vector<Multiaddr> dialableAddresses(const PeerId& peer) const;

  ConnectionPtr addConnection(UpgradedConnection upgraded, const RawConnection& raw,
                              Direction direction);
  void removeConnection(const ConnectionPtr& connection);
  Task<void> serveConnection(ConnectionPtr connection);
  Task<void> handleInboundStream(ConnectionPtr connection, StreamPtr stream);
  ConnectionPtr bestConnection(const PeerId& peer) const;
  Task<Result<ProtocolStream>> newStreamOn(ConnectionPtr connection,
                                           std::vector<std::string> protocols);
  void markIdentifyDone(const ConnectionPtr& connection);
  Task<void> waitIdentifyDone(ConnectionPtr connection);

  void emit(const HostEvent& event);
  void protocolsChanged();

  // Tracks an abortable step so close() can abort it.
  std::shared_ptr<CancelSlot> trackCancel();
  void untrackCancel(const std::shared_ptr<CancelSlot>& slot);

  boost::asio::any_io_executor executor_;
  HostConfig config_;
  PeerId localPeer_;
  UpgradeSettings upgradeSettings_;
  bool closed_ = false;

  std::vector<std::unique_ptr<TcpListener>> listeners_;
  PendingInbound pendingInbound_;
  std::uint64_t nextConnectionId_ = 1;
  std::unordered_map<PeerId, std::vector<ConnectionPtr>> connections_;
  std::unordered_map<PeerId, std::shared_ptr<DialJob>> dials_;
  std::unordered_set<std::shared_ptr<CancelSlot>> cancelSlots_;

  std::map<std::string, StreamHandler> handlers_;
  PeerStore peerStore_;
  PeerRouting peerRouting_;
  std::vector<Multiaddr> observedAddresses_;

  std::uint64_t nextSubscription_ = 1;
  std::map<std::uint64_t, HostEventHandler> subscribers_;

  std::unique_ptr<IdentifyService> identify_;
};

}  // namespace p2p
