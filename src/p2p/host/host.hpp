// The host: the services on top of the swarm. It keeps the peer store,
// routes inbound streams to protocol handlers, opens outbound streams, tells
// subscribers what happens and keeps our own addresses and reachability.
// Identify and ping run on it as protocols like any other, through its
// public calls. Every member runs on the one I/O thread of the stack (the
// executor given at creation); nothing here takes a lock. Threads of the
// application go through HostFacade instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/connection.hpp"
#include "p2p/host/host_config.hpp"
#include "p2p/host/host_events.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/host/swarm.hpp"
#include "p2p/host/upgrader.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/net/stream.hpp"
#include "p2p/transport/tcp_address.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

class IdentifyService;
class Redialer;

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

// Runs once for each new connection (identify); connect() returns when it
// has ended.
using ConnectionSetup = std::function<Task<void>(ConnectionInfo)>;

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

  // ---- our addresses and reachability ----
  // The addresses really bound (port 0 replaced by the chosen port).
  std::vector<Multiaddr> listenAddresses() const;
  // What we tell peers: listen addresses with 0.0.0.0 / :: replaced by the
  // addresses of the machine's interfaces.
  std::vector<Multiaddr> advertisedAddresses() const;
  // Our addresses as peers reported seeing them (identify), newest last.
  const std::vector<Multiaddr>& observedAddresses() const { return observedAddresses_; }
  // Notes an address a peer saw us at (a few newest are kept).
  void addObservedAddress(const Multiaddr& address);
  Reachability reachability() const { return reachability_; }
  // Sets what we found out about our reachability (AutoNAT); a change is
  // told to subscribers.
  void setReachability(Reachability reachability);

  // ---- connections ----
  std::vector<PeerId> connectedPeers() const;
  // What the swarm counted, and its inbound connections in their handshake.
  const SwarmStats& swarmStats() const;
  std::size_t pendingInboundHandshakes() const;
  bool isConnected(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections(const PeerId& peer) const;
  // Whether connection `connectionId` is still open.
  bool connectionOpen(std::uint64_t connectionId) const;

  // Connects to `peer`: at once if a connection exists; otherwise dials
  // `addresses` (kept briefly in the peer store) together with those already
  // known, all within the dial time limit, then waits until the setup
  // (identify) of the new connection has ended. Concurrent calls for one peer
  // share one dial. Addresses may end in /p2p/<peer>.
  Task<Status> connect(PeerId peer, std::vector<Multiaddr> addresses);

  // ---- streams ----
  // Opens a stream on a connection to `peer` (no dial; a direct connection
  // is preferred) and agrees on the first of `protocols` that the peer
  // supports.
  Task<Result<ProtocolStream>> newStream(PeerId peer, std::vector<std::string> protocols);
  // As newStream, on the connection with ID `connectionId`.
  Task<Result<ProtocolStream>> newStreamOn(std::uint64_t connectionId,
                                           std::vector<std::string> protocols);

  // Handlers by protocol ID; a change is told to subscribers
  // (kLocalProtocolsChanged), and so pushed to peers by identify.
  void setStreamHandler(const std::string& protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  // The one setup run on every new connection (identify sets it).
  void setConnectionSetup(ConnectionSetup setup) { connectionSetup_ = std::move(setup); }
  // Waits until the setup of connection `connectionId` has ended, or the
  // connection or the host has.
  Task<void> waitConnectionSetup(std::uint64_t connectionId);

  void setPeerRouting(PeerRouting routing) { peerRouting_ = std::move(routing); }

  PeerStore& peerStore() { return peerStore_; }
  const PeerStore& peerStore() const { return peerStore_; }

  // ---- events ----
  std::uint64_t subscribe(HostEventHandler handler);
  void unsubscribe(std::uint64_t subscription);
  // Tells every subscriber; for the services on the host (identify,
  // AutoNAT) that learn about peers or about us.
  void emitEvent(const HostEvent& event);

  // Stops listening, aborts dials, closes every connection; pending connects
  // fail. Handlers and subscribers are dropped. Idempotent.
  void close();
  bool isClosed() const { return closed_; }

  void log(LogLevel level, const std::string& text) const;

  Host(const boost::asio::any_io_executor& executor, HostConfig config, PeerId localPeer);

 private:
  struct DialJob;

  Task<void> runDial(std::shared_ptr<DialJob> job);
  std::vector<Multiaddr> dialableAddresses(const PeerId& peer);

  void onConnectionAdded(const ConnectionPtr& connection, bool firstOfPeer);
  void onConnectionRemoved(const ConnectionPtr& connection, bool lastOfPeer);
  Task<void> runSetup(ConnectionPtr connection);
  void markSetupDone(const ConnectionPtr& connection);
  Task<void> handleInboundStream(ConnectionPtr connection, StreamPtr stream);
  Task<Result<ProtocolStream>> negotiateOutbound(ConnectionPtr connection,
                                                 std::vector<std::string> protocols);

  void protocolsChanged();

  boost::asio::any_io_executor executor_;
  HostConfig config_;
  PeerId localPeer_;
  bool closed_ = false;
  std::shared_ptr<Swarm> swarm_;

  std::unordered_map<PeerId, std::shared_ptr<DialJob>> dials_;
  std::map<std::string, StreamHandler> handlers_;
  ConnectionSetup connectionSetup_;
  PeerStore peerStore_;
  PeerRouting peerRouting_;
  std::vector<Multiaddr> observedAddresses_;
  Reachability reachability_ = Reachability::kUnknown;

  std::uint64_t nextSubscription_ = 1;
  std::map<std::uint64_t, HostEventHandler> subscribers_;

  std::unique_ptr<IdentifyService> identify_;
  std::shared_ptr<Redialer> redialer_;
};

}  // namespace p2p
