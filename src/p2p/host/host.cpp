/*
 * Runs a node on top of the swarm: it checks the configuration, wires up transports, identify and
 * ping, dials peers, negotiates protocols on streams and reports events. Host::create() is the way
 * in, as the constructor alone leaves swarm_ null. Concurrent connects to one peer share a
 * DialJob, and each added connection gets a setup coroutine whose end wakes its waiters. Member
 * coroutines hold a shared_ptr to the host while they wait. No lock is taken here, so calls must
 * not run in parallel. close() takes effect once and releases those still waiting.
 */
#include "p2p/host/host.hpp"

#include <algorithm>
#include <optional>

#include "p2p/common/spawn.hpp"
#include "p2p/host/interface_addresses.hpp"
#include "p2p/host/redialer.hpp"
#include "p2p/identify/identify_service.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/ping/ping.hpp"

namespace p2p {

namespace asio = boost::asio;

namespace {

// A peer's addresses dialled at once; more are left unused.
constexpr std::size_t kMaxDialAddresses = 16;
// Observed addresses remembered (newest kept).
constexpr std::size_t kMaxObservedAddresses = 8;

// Takes its arguments by value, so they live in the coroutine frame. It does not refer to the
// host, and a ping stream does not keep one alive.
Task<void> servePingStream(asio::any_io_executor executor, std::chrono::milliseconds idle,
                           ProtocolStream stream) {
  // The outcome concerns only that stream; the server has already reset it.
  auto served = co_await ping::servePing(std::move(stream.stream), executor, idle);
  (void)served;
}

}  // namespace

// One dial, shared by every connect() to the same peer that arrives while it runs. status counts
// only once done is true; runDial() or close() sets both, whichever comes first, and then notifies
// finished.
struct Host::DialJob {
  DialJob(const asio::any_io_executor& executor, PeerId dialled)
      : peer(std::move(dialled)), finished(executor) {}
  PeerId peer;
  bool done = false;
  Status status;
  AsyncSignal finished;
};

Result<std::shared_ptr<Host>> Host::create(const asio::any_io_executor& executor,
                                           HostConfig config) {
  if (config.identity.publicKey().data().empty()) return makeError("host without identity key");
  if (config.muxers.empty()) return makeError("no stream muxer configured");
  for (const auto& muxer : config.muxers) {
    if (muxer.protocolId.empty() || !muxer.create)
      return makeError("incomplete stream muxer configured");
  }
  if (config.security.empty()) return makeError("no security protocol configured");
  for (const auto& security : config.security) {
    if (security.protocolId.empty() || !security.handshake)
      return makeError("incomplete security protocol configured");
  }
  // Worked out before config is moved from, since it needs the identity inside.
  PeerId local = PeerId::fromPublicKey(config.identity.publicKey());
  auto host = std::make_shared<Host>(executor, std::move(config), std::move(local));

  SwarmSettings settings;
  settings.upgrade.identity = host->config_.identity;
  settings.upgrade.localPeer = host->localPeer_;
  settings.upgrade.security = host->config_.security;
  settings.upgrade.muxers = host->config_.muxers;
  settings.dialTimeout = host->config_.timeouts.dial;
  settings.upgradeTimeout = host->config_.timeouts.upgrade;
  settings.maxPendingInbound = host->config_.maxPendingInbound;
  settings.inboundFirstBytes = host->config_.timeouts.inboundFirstBytes;
  settings.log = host->config_.log;
  // The host owns the swarm and the swarm owns these hooks. A shared_ptr in them would close a
  // circle and keep the host from ever being destroyed.
  std::weak_ptr<Host> weak = host;
  SwarmHooks hooks;
  hooks.connectionAdded = [weak](const ConnectionPtr& connection, bool first) {
    if (auto alive = weak.lock()) alive->onConnectionAdded(connection, first);
  };
  hooks.connectionRemoved = [weak](const ConnectionPtr& connection, bool last) {
    if (auto alive = weak.lock()) alive->onConnectionRemoved(connection, last);
  };
  hooks.inboundStream = [weak](const ConnectionPtr& connection, StreamPtr stream) {
    auto alive = weak.lock();
    // No host is left to serve the stream, so it is reset rather than left open with the peer
    // waiting.
    if (!alive) {
      stream->reset();
      return;
    }
    spawnDetached(alive->executor_, alive->handleInboundStream(connection, std::move(stream)),
                  alive->config_.log, "inbound stream");
  };
  host->swarm_ = std::make_shared<Swarm>(executor, std::move(settings), std::move(hooks));

  const TransportContext context{executor, host->config_.log, host};
  // Empty factories are skipped, so a list of nothing else ends in the error below.
  for (const auto& factory : host->config_.transports) {
    if (factory) host->swarm_->addTransport(factory(context));
  }
  if (!host->swarm_->hasTransports()) return makeError("no transport configured");
  for (const auto& address : host->config_.listenAddrs) {
    auto listening = host->swarm_->listen(address);
    // One address that cannot be listened on fails the whole creation; close() shuts the swarm
    // down with whatever earlier rounds set up.
    if (!listening) {
      host->close();
      return listening.error();
    }
  }
  host->identify_ = std::make_unique<IdentifyService>(*host);
  host->identify_->install();
  host->setStreamHandler(std::string(ping::kProtocolId),
                         [executor, idle = host->config_.timeouts.pingIdle](ProtocolStream stream) {
                           return servePingStream(executor, idle, std::move(stream));
                         });
  if (host->config_.redial.enabled) {
    host->redialer_ =
        std::make_shared<Redialer>(executor, host, host->config_.redial, host->config_.log);
    host->redialer_->start();
  }
  // Comes last, when identify, ping and the redialer are in place, so that connections arriving
  // from here on find them.
  host->swarm_->startListening();
  return host;
}

Host::Host(const asio::any_io_executor& executor, HostConfig config, PeerId localPeer)
    : executor_(executor), config_(std::move(config)), localPeer_(std::move(localPeer)) {
  // The callbacks may hold a plain this because the store is a member and does not outlive the
  // host. isConnected() also copes with swarm_ still being null at this point.
  peerStore_.setKeepPredicate([this](const PeerId& peer) { return isConnected(peer); });
  peerStore_.setRecordProblemLog([this](const PeerId& peer, const std::string& problem) {
    log(LogLevel::kInfo, "identify from " + peer.toBase58() + ": " + problem);
  });
}

Host::~Host() {
  // Does nothing after an explicit close(). When the closing happens here, the weak pointers in
  // the swarm hooks have already expired, so the hooks do not call back into the half-destroyed
  // host.
  close();
}

void Host::log(LogLevel level, const std::string& text) const {
  if (config_.log) config_.log(level, text);
}

// ---- our addresses and reachability --------------------------------------------

std::vector<Multiaddr> Host::listenAddresses() const {
  if (closed_ || !swarm_) return {};
  return swarm_->listenAddresses();
}

std::vector<Multiaddr> Host::advertisedAddresses() const {
  // Listening on /p2p-circuit says we take relayed connections; a peer can
  // use it only with a relay's address in front, which we do not know.
  auto addresses = listenAddresses();
  std::erase_if(addresses, [](const Multiaddr& address) { return isRelayedAddress(address); });
  return expandUnspecified(std::move(addresses));
}

void Host::addObservedAddress(const Multiaddr& address) {
  auto& observed = observedAddresses_;
  // Seeing the newest address again changes nothing and sends no event. An older one moves to the
  // back: A, B, C becomes B, C, A when A is seen again. A ninth distinct address pushes out the
  // one at the front.
  if (!observed.empty() && observed.back() == address) return;
  std::erase(observed, address);
  observed.push_back(address);
  if (observed.size() > kMaxObservedAddresses) observed.erase(observed.begin());
  emitEvent(HostEvent{HostEventKind::kLocalAddressesChanged, {}, {}});
}

void Host::setReachability(Reachability reachability) {
  // Only a change is announced; setting the same value again is silent.
  if (closed_ || reachability == reachability_) return;
  reachability_ = reachability;
  HostEvent event{HostEventKind::kReachabilityChanged, {}, {}};
  event.reachability = reachability;
  emitEvent(event);
}

// ---- connections -----------------------------------------------------------

void Host::onConnectionAdded(const ConnectionPtr& connection, bool firstOfPeer) {
  const PeerId& peer = connection->info.remotePeer;
  // The key is stored before the event goes out, so a handler of kPeerConnected can already look
  // it up. A second connection to the same peer sends no event but still gets its own setup.
  peerStore_.setPublicKey(peer, connection->info.remoteKey);
  if (firstOfPeer) emitEvent(HostEvent{HostEventKind::kPeerConnected, peer, {}});
  if (redialer_) redialer_->connectionAdded(peer);
  spawnDetached(executor_, runSetup(connection), config_.log, "connection setup");
}

void Host::onConnectionRemoved(const ConnectionPtr& connection, bool lastOfPeer) {
  // Done first, so that a coroutine waiting for the setup of this connection wakes up even if
  // identify never finishes.
  markSetupDone(connection);
  const PeerId& peer = connection->info.remotePeer;
  // Skipped while closing, since close() has stopped the redialer and a lost connection is then
  // expected.
  if (redialer_ && !closed_) {
    redialer_->connectionRemoved(peer, lastOfPeer, connection->endedByError,
                                 peerStore_.addresses(peer));
  }
  // Addresses the peer announced stay usable for a while after it left.
  if (lastOfPeer)
    emitEvent(HostEvent{HostEventKind::kPeerDisconnected, connection->info.remotePeer, {}});
}

Task<void> Host::runSetup(ConnectionPtr connection) {
  auto self = shared_from_this();
  if (connectionSetup_ && !closed_) {
    // A copy, because close() clears connectionSetup_ and may do so while this call is suspended
    // inside it.
    auto setup = connectionSetup_;
    co_await setup(connection->info);
  }
  // Also reached when no setup is installed or the host is closed, so that waiters are not left
  // hanging.
  markSetupDone(connection);
}

void Host::markSetupDone(const ConnectionPtr& connection) {
  // runSetup(), onConnectionRemoved() and close() may all get here for one connection; the first
  // wakes the waiters and the rest do nothing.
  if (connection->setupDone) return;
  connection->setupDone = true;
  connection->setupEnded.notifyAll();
}

Task<void> Host::waitConnectionSetup(std::uint64_t connectionId) {
  auto self = shared_from_this();
  // Holding the connection keeps its signal alive during the wait, even if the swarm drops it
  // meanwhile. An unknown ID returns at once.
  auto connection = swarm_ ? swarm_->connection(connectionId) : nullptr;
  if (!connection) co_return;
  while (!connection->setupDone && !closed_) co_await connection->setupEnded.wait();
}

std::vector<PeerId> Host::connectedPeers() const {
  return swarm_ ? swarm_->connectedPeers() : std::vector<PeerId>{};
}

const SwarmStats& Host::swarmStats() const {
  // The return type is a reference, so the empty answer needs an object that outlives the call.
  static const SwarmStats none;
  return swarm_ ? swarm_->stats() : none;
}

std::size_t Host::pendingInboundHandshakes() const {
  return swarm_ ? swarm_->pendingInbound() : 0;
}

bool Host::isConnected(const PeerId& peer) const {
  return swarm_ && swarm_->isConnected(peer);
}

std::vector<ConnectionInfo> Host::connections(const PeerId& peer) const {
  return swarm_ ? swarm_->connections(peer) : std::vector<ConnectionInfo>{};
}

bool Host::connectionOpen(std::uint64_t connectionId) const {
  auto connection = swarm_ ? swarm_->connection(connectionId) : nullptr;
  return connection && !connection->closed;
}

// ---- dialling ----------------------------------------------------------------

Task<Status> Host::connect(PeerId peer, std::vector<Multiaddr> addresses) {
  auto self = shared_from_this();
  if (closed_) co_return makeError(ErrorKind::kClosed, "host is closed");
  if (peer == localPeer_) co_return makeError("cannot connect to ourselves");
  // An existing connection is success at once, even if its setup is still running; a fresh dial
  // waits for the setup.
  if (isConnected(peer)) co_return Status{};
  std::vector<Multiaddr> usable;
  for (const auto& address : addresses) {
    // An address may end in a peer ID. One that names another peer is skipped without failing the
    // call, one that names nobody is taken as meant for this peer, and one with nothing before the
    // ID is dropped.
    auto [transport, named] = splitPeerId(address);
    if (named && *named != peer) {
      log(LogLevel::kDebug, "ignoring " + address.toString() + ": it names another peer");
      continue;
    }
    if (!transport.empty()) usable.push_back(std::move(transport));
  }
  peerStore_.addAddresses(peer, usable, PeerStore::kTemporaryAddressTtl);
  std::shared_ptr<DialJob> job;
  auto found = dials_.find(peer);
  // A later caller joins the running dial. Its addresses are in the peer store by now, but the job
  // may already have read its list and then does not try them.
  if (found != dials_.end()) {
    job = found->second;
  } else {
    job = std::make_shared<DialJob>(executor_, peer);
    // Registered before the coroutine is spawned, so finish() finds the entry to erase however
    // soon the dial ends.
    dials_.emplace(peer, job);
    spawnDetached(executor_, runDial(job), config_.log, "dial");
  }
  while (!job->done) co_await job->finished.wait();
  // The local shared_ptr keeps the status readable after finish() has taken the job out of dials_.
  co_return job->status;
}

std::vector<Multiaddr> Host::dialableAddresses(const PeerId& peer) {
  std::vector<Multiaddr> result;
  // A peer announces its loopback address too; on our own port that is us,
  // and dialling it only fails a handshake (with an error in the log).
  const auto own = advertisedAddresses();
  for (auto& address : peerStore_.addresses(peer)) {
    // Only addresses that passed both filters count towards the limit, so unusable ones do not
    // crowd out good ones further down.
    if (result.size() >= kMaxDialAddresses) break;
    if (std::find(own.begin(), own.end(), address) != own.end()) continue;
    if (swarm_->canDial(address, peer)) result.push_back(std::move(address));
  }
  return result;
}

Task<void> Host::runDial(std::shared_ptr<DialJob> job) {
  auto self = shared_from_this();
  // Answers all callers waiting on the job. The entry is erased before they wake, so one that
  // connects again starts a new dial instead of joining this finished one. Comparing the pointers
  // makes sure that only the job's own entry goes.
  auto finish = [this, &job](Status status) {
    auto found = dials_.find(job->peer);
    if (found != dials_.end() && found->second == job) dials_.erase(found);
    if (job->done) return;  // close() answered already
    job->status = std::move(status);
    job->done = true;
    job->finished.notifyAll();
  };
  // The dial limit covers a lookup through the peer routing as well.
  const auto deadline = std::chrono::steady_clock::now() + config_.timeouts.dial;
  auto addresses = dialableAddresses(job->peer);
  if (addresses.empty() && peerRouting_) {
    // Copied for the same reason as the setup function in runSetup(): close() may clear the member
    // during the lookup.
    auto routing = peerRouting_;
    auto found = co_await routing(job->peer);
    // What the lookup found goes through the store and dialableAddresses() again, so the same
    // filters and limit apply to it.
    peerStore_.addAddresses(job->peer, found, PeerStore::kTemporaryAddressTtl);
    addresses = dialableAddresses(job->peer);
  }
  // The host may have closed during the lookup. close() has then answered the callers, and
  // finish() leaves that answer as it is.
  if (closed_) {
    finish(makeError(ErrorKind::kClosed, "host is closed"));
    co_return;
  }
  if (addresses.empty()) {
    finish(makeError(ErrorKind::kUnsupportedProtocol,
                     "no dialable address known for " + job->peer.toBase58()));
    co_return;
  }
  auto swarm = swarm_;
  // The deadline was fixed before the lookup: with a limit of 10 s, a lookup of 4 s leaves 6 s for
  // the dial.
  auto connection = co_await swarm->dial(job->peer, std::move(addresses), deadline);
  if (!connection) {
    // A connection the peer opened meanwhile serves as well.
    finish(isConnected(job->peer) ? Status{} : Status(connection.error()));
    co_return;
  }
  // Callers of connect() hear of success only after the setup has ended, whether it went well or
  // not. If the host closes meanwhile, the wait ends too and the result is an error.
  co_await waitConnectionSetup((*connection)->info.id);
  finish(closed_ ? Status(makeError(ErrorKind::kClosed, "host is closed")) : Status{});
}

// ---- streams -----------------------------------------------------------------

Task<Result<ProtocolStream>> Host::newStream(PeerId peer, std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_) co_return makeError(ErrorKind::kClosed, "host is closed");
  // Does not dial: a peer without a connection is an error, and the caller has to connect() first.
  auto connection = swarm_->bestConnection(peer);
  if (!connection) co_return makeError("not connected to " + peer.toBase58());
  co_return co_await negotiateOutbound(std::move(connection), std::move(protocols));
}

Task<Result<ProtocolStream>> Host::newStreamOn(std::uint64_t connectionId,
                                               std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_) co_return makeError(ErrorKind::kClosed, "host is closed");
  auto connection = swarm_->connection(connectionId);
  // A connection that has ended is no longer found by its ID, so a failed lookup is reported as
  // closed.
  if (!connection) {
    co_return makeError(ErrorKind::kClosed,
                        "connection " + std::to_string(connectionId) + " is closed");
  }
  co_return co_await negotiateOutbound(std::move(connection), std::move(protocols));
}

Task<Result<ProtocolStream>> Host::negotiateOutbound(ConnectionPtr connection,
                                                     std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto opened = co_await connection->muxed->openStream();
  if (!opened) {
    // Keeps the kind of the original error, so callers can still tell a closed connection from
    // other failures.
    co_return makeError(opened.error().kind, "cannot open a stream: " + opened.message());
  }
  StreamPtr stream = std::move(*opened);
  std::optional<Result<std::string>> chosen;
  {
    // A waiting coroutine cannot be interrupted, so the time limit works by resetting the stream,
    // which makes the pending read or write fail. selectProtocol() works on the stream by
    // reference, so stream is moved away only after this block.
    auto onExpiry = resetOnExpiry(stream);
    auto selecting = multistream::selectProtocol(*stream, protocols);
    chosen =
        co_await withTimeout(executor_, config_.timeouts.streamNegotiation, std::move(onExpiry),
                             "protocol negotiation", std::move(selecting));
  }
  // The optional is filled by now; the test is on the Result inside it, which holds the protocol
  // or the error.
  if (!*chosen) {
    stream->reset();
    co_return chosen->error();
  }
  co_return ProtocolStream{std::move(stream), std::move(**chosen), connection->info};
}

Task<void> Host::handleInboundStream(ConnectionPtr connection, StreamPtr stream) {
  auto self = shared_from_this();
  std::optional<Result<std::string>> protocol;
  {
    // Named, not temporaries: g++ 12 mishandles temporaries in co_await.
    multistream::ProtocolMatcher supported = [this](const std::string& id) {
      return handlers_.contains(id);
    };
    // This list is a snapshot, while supported looks into handlers_ at the moment it is asked. The
    // two can differ if a handler is added or removed during the negotiation.
    std::vector<std::string> listed = protocols();
    auto onExpiry = resetOnExpiry(stream);
    auto negotiating = multistream::negotiate(*stream, supported, listed);
    protocol =
        co_await withTimeout(executor_, config_.timeouts.streamNegotiation, std::move(onExpiry),
                             "protocol negotiation", std::move(negotiating));
  }
  if (!*protocol) {
    stream->reset();
    // A stream cut off by the end of its connection is no fault of its own:
    // the connection has its line.
    if (!closed_ && !connection->closed && !connection->muxed->isClosed()) {
      log(LogLevel::kError, "inbound stream from " + connection->info.remotePeer.toBase58() +
                                " failed: " + protocol->message());
    }
    co_return;
  }
  auto handler = handlers_.find(**protocol);
  if (handler == handlers_.end()) {  // removed while negotiating
    stream->reset();
    co_return;
  }
  StreamHandler serve = handler->second;  // the map may change while it runs
  ProtocolStream incoming{std::move(stream), std::move(**protocol), connection->info};
  // If the handler is a coroutine lambda, its captures live in serve and not in the coroutine, so
  // serve has to stay in this frame until served has finished.
  auto served = serve(std::move(incoming));
  co_await std::move(served);
}

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  if (closed_ || protocol.empty() || !handler) return;
  // Replacing the handler of a known protocol leaves the list of protocols as it was, so no event
  // is sent for it.
  const bool added = !handlers_.contains(protocol);
  handlers_[protocol] = std::move(handler);
  if (added) protocolsChanged();
}

void Host::removeStreamHandler(const std::string& protocol) {
  // Removing a protocol that has no handler is silent.
  if (handlers_.erase(protocol) > 0) protocolsChanged();
}

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> ids;
  for (const auto& entry : handlers_) ids.push_back(entry.first);
  return ids;
}

void Host::protocolsChanged() {
  emitEvent(HostEvent{HostEventKind::kLocalProtocolsChanged, {}, protocols()});
}

// ---- events and closing --------------------------------------------------------

std::uint64_t Host::subscribe(HostEventHandler handler) {
  // An empty handler could not be called when an event comes, and after close() no event would
  // reach a new one; both are answered with 0 instead of an ID.
  if (closed_ || !handler) return 0;
  const auto id = nextSubscription_++;
  subscribers_.emplace(id, std::move(handler));
  return id;
}

void Host::unsubscribe(std::uint64_t subscription) {
  subscribers_.erase(subscription);
}

void Host::emitEvent(const HostEvent& event) {
  std::vector<HostEventHandler> handlers;
  // Handlers are copied out first, because one of them may subscribe or unsubscribe while it runs
  // and change the map under the loop. One that is unsubscribed during a round therefore still
  // receives that event.
  for (const auto& entry : subscribers_) handlers.push_back(entry.second);
  for (const auto& handler : handlers) handler(event);
}

void Host::close() {
  if (closed_) return;
  // Set before anything else, so that a handler of the closing event that calls close() again
  // returns at once, and new connects and streams are refused.
  closed_ = true;
  // Services waiting on timers of their own (DHT refresh, AutoNAT rechecks)
  // end them now, so the I/O thread runs dry at once instead of at its next
  // tick.
  emitEvent(HostEvent{HostEventKind::kHostClosing, {}, {}});
  std::vector<ConnectionPtr> open;
  if (swarm_) {
    // Collected while the swarm still lists its connections; once it is closed they could no
    // longer be found to mark their setup as done.
    for (const auto& peer : swarm_->connectedPeers()) {
      for (auto& connection : swarm_->openConnections(peer)) open.push_back(connection);
    }
  }
  // Stopped before the swarm closes, so that the connections ending now do not set off new dials.
  if (redialer_) redialer_->stop();
  if (swarm_) swarm_->close();
  // The map is emptied before the jobs are answered, so a dial that ends later finds no entry of
  // its own and does not disturb this loop.
  auto jobs = std::exchange(dials_, {});
  for (auto& entry : jobs) {
    auto& job = entry.second;
    if (job->done) continue;
    job->status = makeError(ErrorKind::kClosed, "host is closed");
    job->done = true;
    job->finished.notifyAll();
  }
  // Releases whoever waits for a setup that will not finish; a connection already marked on its
  // removal is passed over.
  for (auto& connection : open) markSetupDone(connection);
  // Callbacks may own objects that in turn hold this host, and dropping them breaks such circles.
  // Calls already running go on with the copies in their own coroutines. The subscribers go only
  // now, after they have received the closing event.
  handlers_.clear();
  subscribers_.clear();
  peerRouting_ = nullptr;
  connectionSetup_ = nullptr;
  log(LogLevel::kInfo, "host closed");
}

}  // namespace p2p
