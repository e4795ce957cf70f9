#include "p2p/host/host.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "p2p/host/identify_service.hpp"
#include "p2p/host/interface_addresses.hpp"
#include "p2p/host/spawn.hpp"
#include "p2p/mplex/mplex_session.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/ping/ping.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p {

namespace asio = boost::asio;

namespace {

// A peer's addresses dialled at once; more are left unused.
constexpr std::size_t kMaxDialAddresses = 16;

Result<std::vector<Muxer>> makeMuxers(const HostConfig& config) {
  if (config.muxers.empty()) return makeError("no stream muxer configured");
  std::vector<Muxer> muxers;
  for (const auto& id : config.muxers) {
    if (id == kYamuxProtocolId) {
      muxers.push_back(yamux::muxer(config.yamux));
    } else if (id == kMplexProtocolId) {
      muxers.push_back(mplex::muxer(config.mplex));
    } else {
      return makeError("unknown stream muxer " + id);
    }
  }
  return muxers;
}

std::string shortText(const PeerId& peer) {
  return peer.toBase58();
}

// Clean ends of a connection; any other reason is a fault worth an error.
bool isOrdinaryClose(const std::string& reason) {
  return reason.empty() || reason == "connection closed by peer";
}

Task<void> servePingStream(asio::any_io_executor executor, std::chrono::milliseconds idle,
                           ProtocolStream stream) {
  // The outcome concerns only that stream; the server has already reset it.
  auto served = co_await ping::servePing(std::move(stream.stream), executor, idle);
  (void)served;
}

}  // namespace

struct Host::DialJob {
  DialJob(const asio::any_io_executor& executor, PeerId dialled)
      : peer(std::move(dialled)), finished(executor) {}
  PeerId peer;
  bool done = false;
  Status status;
  AsyncSignal finished;
};

struct Host::DialRace {
  explicit DialRace(const asio::any_io_executor& executor) : changed(executor) {}
  std::size_t pending = 0;
  ConnectionPtr winner;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<CancelSlot>> slots;
  bool over = false;
  AsyncSignal changed;
};

Result<std::shared_ptr<Host>> Host::create(const asio::any_io_executor& executor,
                                           HostConfig config) {
  if (config.identity.publicKey().data().empty()) return makeError("host without identity key");
  auto muxers = makeMuxers(config);
  if (!muxers) return muxers.error();
  PeerId local = PeerId::fromPublicKey(config.identity.publicKey());
  auto host = std::make_shared<Host>(executor, std::move(config), std::move(local));
  host->upgradeSettings_.muxers = std::move(*muxers);
  for (const auto& address : host->config_.listenAddrs) {
    auto listener = TcpListener::open(executor, address);
    if (!listener) {
      host->close();
      return listener.error();
    }
    host->listeners_.push_back(std::move(*listener));
  }
  host->identify_ = std::make_unique<IdentifyService>(*host);
  host->identify_->install();
  host->setStreamHandler(std::string(ping::kProtocolId),
                         [executor, idle = host->config_.timeouts.pingIdle](ProtocolStream stream) {
                           return servePingStream(executor, idle, std::move(stream));
                         });
  host->startListening();
  return host;
}

Host::Host(const asio::any_io_executor& executor, HostConfig config, PeerId localPeer)
    : executor_(executor),
      config_(std::move(config)),
      localPeer_(std::move(localPeer)),
      pendingInbound_(executor_, {config_.maxPendingInbound, config_.timeouts.inboundFirstBytes}) {
  upgradeSettings_.identity = config_.identity;
  upgradeSettings_.localPeer = localPeer_;
  peerStore_.setKeepPredicate([this](const PeerId& peer) { return isConnected(peer); });
}

Host::~Host() {
  close();
}

void Host::log(LogLevel level, const std::string& text) const {
  if (config_.log) config_.log(level, text);
}

// ---- listening -------------------------------------------------------------

void Host::startListening() {
  for (auto& listener : listeners_) {
    log(LogLevel::kInfo, "listening on " + listener->address().toString());
    spawnDetached(executor_, acceptLoop(listener.get()), config_.log, "accept loop");
  }
}

Task<void> Host::acceptLoop(TcpListener* listener) {
  auto self = shared_from_this();
  while (!closed_) {
    auto raw = co_await listener->accept();
    if (closed_) {
      if (raw) raw->stream->reset();
      break;
    }
    if (!raw) {
      // Usually out of file descriptors: pause instead of spinning.
      log(LogLevel::kError, raw.message());
      asio::steady_timer pause(executor_, std::chrono::milliseconds(200));
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    spawnDetached(executor_, handleInbound(std::move(*raw)), config_.log, "inbound connection");
  }
}

Task<void> Host::handleInbound(RawConnection raw) {
  auto self = shared_from_this();
  auto slot = trackCancel();
  std::optional<Result<UpgradedConnection>> upgraded;
  {
    // Admission never refuses: a full set drops its weakest handshake instead.
    auto pending = pendingInbound_.admit(raw.stream, [slot] { slot->cancel(); });
    CancelSlot::Scope abort(*slot, [stream = raw.stream] { stream->reset(); });
    Deadline deadline(executor_, config_.timeouts.upgrade, [slot] { slot->cancel(); });
    upgraded = co_await upgradeInbound(executor_, pending.stream(), upgradeSettings_);
    if (!*upgraded && deadline.expired()) upgraded = makeError("handshake timed out");
    if (!*upgraded && !pending.dropReason().empty()) upgraded = makeError(pending.dropReason());
  }
  untrackCancel(slot);
  if (!*upgraded) {
    if (!closed_) {
      log(LogLevel::kError, "inbound connection from " + raw.remoteAddr.toString() +
                                " failed: " + upgraded->message());
    }
    co_return;
  }
  addConnection(std::move(**upgraded), raw, Direction::kInbound);
}

std::vector<Multiaddr> Host::listenAddresses() const {
  std::vector<Multiaddr> addresses;
  if (closed_) return addresses;
  for (const auto& listener : listeners_) addresses.push_back(listener->address());
  return addresses;
}

std::vector<Multiaddr> Host::advertisedAddresses() const {
  return expandUnspecified(listenAddresses());
}

// ---- connections -----------------------------------------------------------

ConnectionPtr Host::addConnection(UpgradedConnection upgraded, const RawConnection& raw,
                                  Direction direction) {
  if (closed_) {
    upgraded.muxed->close();
    return nullptr;
  }
  ConnectionInfo info;
  info.id = nextConnectionId_++;
  info.remotePeer = upgraded.remotePeer;
  info.remoteKey = upgraded.remoteKey;
  info.localAddr = raw.localAddr;
  info.remoteAddr = raw.remoteAddr;
  info.direction = direction;
  info.muxer = upgraded.muxer;
  auto connection = std::make_shared<Connection>(executor_, std::move(info), upgraded.muxed);
  const PeerId& peer = connection->info.remotePeer;
  auto& list = connections_[peer];
  const bool first = list.empty();
  list.push_back(connection);
  peerStore_.setPublicKey(peer, connection->info.remoteKey);
  log(LogLevel::kDebug, std::string(direction == Direction::kInbound ? "inbound" : "outbound") +
                            " connection " + std::to_string(connection->info.id) + " with " +
                            shortText(peer) + " at " + connection->info.remoteAddr.toString() +
                            " over " + connection->info.muxer);
  spawnDetached(executor_, serveConnection(connection), config_.log, "connection");
  if (first) emit(HostEvent{HostEventKind::kPeerConnected, peer, {}});
  identify_->startExchange(connection);
  return connection;
}

Task<void> Host::serveConnection(ConnectionPtr connection) {
  auto self = shared_from_this();
  while (true) {
    auto stream = co_await connection->muxed->acceptStream();
    if (!stream) break;
    spawnDetached(executor_, handleInboundStream(connection, std::move(*stream)), config_.log,
                  "inbound stream");
  }
  removeConnection(connection);
}

void Host::removeConnection(const ConnectionPtr& connection) {
  if (connection->closed) return;
  connection->closed = true;
  markIdentifyDone(connection);
  const PeerId peer = connection->info.remotePeer;
  const std::string reason = connection->muxed->closeReason();
  log(isOrdinaryClose(reason) ? LogLevel::kDebug : LogLevel::kError,
      "connection " + std::to_string(connection->info.id) + " with " + shortText(peer) + " closed" +
          (reason.empty() ? "" : ": " + reason));
  auto found = connections_.find(peer);
  if (found == connections_.end()) return;
  std::erase(found->second, connection);
  if (!found->second.empty()) return;
  connections_.erase(found);
  // Addresses the peer announced stay usable for a while after it left.
  emit(HostEvent{HostEventKind::kPeerDisconnected, peer, {}});
}

void Host::markIdentifyDone(const ConnectionPtr& connection) {
  if (connection->identifyDone) return;
  connection->identifyDone = true;
  connection->identifyEnded.notifyAll();
}

Task<void> Host::waitIdentifyDone(ConnectionPtr connection) {
  while (!connection->identifyDone && !closed_) co_await connection->identifyEnded.wait();
}

std::vector<PeerId> Host::connectedPeers() const {
  std::vector<PeerId> peers;
  for (const auto& entry : connections_) peers.push_back(entry.first);
  return peers;
}

bool Host::isConnected(const PeerId& peer) const {
  return connections_.contains(peer);
}

std::vector<ConnectionInfo> Host::connections(const PeerId& peer) const {
  std::vector<ConnectionInfo> result;
  auto found = connections_.find(peer);
  if (found == connections_.end()) return result;
  for (const auto& connection : found->second) result.push_back(connection->info);
  return result;
}

ConnectionPtr Host::bestConnection(const PeerId& peer) const {
  auto found = connections_.find(peer);
  if (found == connections_.end()) return nullptr;
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    if (!(*it)->closed && !(*it)->muxed->isClosed()) return *it;
  }
  return nullptr;
}

// ---- dialling ----------------------------------------------------------------

Task<Status> Host::connect(PeerId peer, std::vector<Multiaddr> addresses) {
  auto self = shared_from_this();
  if (closed_) co_return makeError("host is closed");
  if (peer == localPeer_) co_return makeError("cannot connect to ourselves");
  if (isConnected(peer)) co_return Status{};
  std::vector<Multiaddr> usable;
  for (const auto& address : addresses) {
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
  if (found != dials_.end()) {
    job = found->second;
  } else {
    job = std::make_shared<DialJob>(executor_, peer);
    dials_.emplace(peer, job);
    spawnDetached(executor_, runDial(job), config_.log, "dial");
  }
  while (!job->done) co_await job->finished.wait();
  co_return job->status;
}

std::vector<Multiaddr> Host::dialableAddresses(const PeerId& peer) const {
  std::vector<Multiaddr> result;
  for (auto& address : peerStore_.addresses(peer)) {
    if (result.size() >= kMaxDialAddresses) break;
    if (parseDialTarget(address)) result.push_back(std::move(address));
  }
  return result;
}

Task<void> Host::runDial(std::shared_ptr<DialJob> job) {
  auto self = shared_from_this();
  auto finish = [this, &job](Status status) {
    auto found = dials_.find(job->peer);
    if (found != dials_.end() && found->second == job) dials_.erase(found);
    if (job->done) return;  // close() answered already
    job->status = std::move(status);
    job->done = true;
    job->finished.notifyAll();
  };
  auto addresses = dialableAddresses(job->peer);
  if (addresses.empty() && peerRouting_) {
    auto routing = peerRouting_;
    auto found = co_await routing(job->peer);
    peerStore_.addAddresses(job->peer, found, PeerStore::kTemporaryAddressTtl);
    addresses = dialableAddresses(job->peer);
  }
  if (closed_) {
    finish(makeError("host is closed"));
    co_return;
  }
  if (addresses.empty()) {
    finish(makeError("no dialable address known for " + shortText(job->peer)));
    co_return;
  }
  auto connection = co_await dialAny(job->peer, std::move(addresses));
  if (!connection) {
    // A connection the peer opened meanwhile serves as well.
    finish(isConnected(job->peer) ? Status{} : Status(connection.error()));
    co_return;
  }
  co_await waitIdentifyDone(*connection);
  finish(closed_ ? Status(makeError("host is closed")) : Status{});
}

Task<Result<ConnectionPtr>> Host::dialAny(PeerId peer, std::vector<Multiaddr> addresses) {
  auto race = std::make_shared<DialRace>(executor_);
  race->pending = addresses.size();
  for (auto& address : addresses) {
    spawnDetached(executor_, dialAttempt(race, peer, std::move(address)), config_.log,
                  "dial attempt");
  }
  const auto deadline = std::chrono::steady_clock::now() + config_.timeouts.dial;
  bool timedOut = false;
  while (!race->winner && race->pending > 0 && !closed_) {
    if (!co_await race->changed.waitUntil(deadline)) {
      timedOut = true;
      break;
    }
  }
  race->over = true;
  for (auto& slot : race->slots) slot->cancel();
  if (race->winner) co_return race->winner;
  if (closed_) co_return makeError("host is closed");
  if (timedOut) {
    co_return makeError("dial of " + shortText(peer) + " timed out after " +
                        std::to_string(config_.timeouts.dial.count()) + " ms");
  }
  std::string reasons;
  for (const auto& error : race->errors) reasons += (reasons.empty() ? "" : "; ") + error;
  co_return makeError("dial of " + shortText(peer) + " failed: " + reasons);
}

Task<void> Host::dialAttempt(std::shared_ptr<DialRace> race, PeerId peer, Multiaddr address) {
  auto self = shared_from_this();
  auto slot = trackCancel();
  race->slots.push_back(slot);
  std::string error;
  {
    // However the attempt is aborted, the race hears of it at once.
    CancelSlot::Scope wake(*slot, [race] { race->changed.notifyAll(); });
    auto raw = co_await dialTransport(executor_, address, slot);
    if (!raw) {
      error = raw.message();
    } else if (slot->cancelled()) {
      raw->stream->reset();
      error = address.toString() + ": dial cancelled";
    } else {
      std::optional<Result<UpgradedConnection>> upgraded;
      {
        CancelSlot::Scope abort(*slot, [stream = raw->stream] { stream->reset(); });
        Deadline deadline(executor_, config_.timeouts.upgrade, [slot] { slot->cancel(); });
        upgraded = co_await upgradeOutbound(executor_, raw->stream, upgradeSettings_, peer);
        if (!*upgraded && deadline.expired()) upgraded = makeError("handshake timed out");
      }
      if (!*upgraded) {
        error = address.toString() + ": " + upgraded->message();
      } else if (race->over || race->winner || closed_) {
        (*upgraded)->muxed->close();
        error = address.toString() + ": superseded";
      } else {
        race->winner = addConnection(std::move(**upgraded), *raw, Direction::kOutbound);
      }
    }
  }
  untrackCancel(slot);
  if (!error.empty()) {
    log(LogLevel::kDebug, "dial attempt to " + shortText(peer) + " failed: " + error);
    race->errors.push_back(std::move(error));
  }
  --race->pending;
  race->changed.notifyAll();
}

std::shared_ptr<CancelSlot> Host::trackCancel() {
  auto slot = std::make_shared<CancelSlot>();
  if (closed_) slot->cancel();
  cancelSlots_.insert(slot);
  return slot;
}

void Host::untrackCancel(const std::shared_ptr<CancelSlot>& slot) {
  cancelSlots_.erase(slot);
}

// ---- streams -----------------------------------------------------------------

Task<Result<ProtocolStream>> Host::newStream(PeerId peer, std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_) co_return makeError("host is closed");
  auto connection = bestConnection(peer);
  if (!connection) co_return makeError("not connected to " + shortText(peer));
  co_return co_await newStreamOn(std::move(connection), std::move(protocols));
}

Task<Result<ProtocolStream>> Host::newStreamOn(ConnectionPtr connection,
                                               std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto opened = co_await connection->muxed->openStream();
  if (!opened) co_return makeError("cannot open a stream: " + opened.message());
  StreamPtr stream = std::move(*opened);
  std::optional<Result<std::string>> chosen;
  {
    Deadline deadline(executor_, config_.timeouts.streamNegotiation, [stream] { stream->reset(); });
    chosen = co_await multistream::selectProtocol(*stream, protocols);
    if (!*chosen && deadline.expired()) chosen = makeError("protocol negotiation timed out");
  }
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
    Deadline deadline(executor_, config_.timeouts.streamNegotiation, [stream] { stream->reset(); });
    // Named, not temporaries: g++ 12 mishandles temporaries in co_await.
    multistream::ProtocolMatcher supported = [this](const std::string& id) {
      return handlers_.contains(id);
    };
    std::vector<std::string> listed = protocols();
    protocol = co_await multistream::negotiate(*stream, supported, listed);
    if (!*protocol && deadline.expired()) protocol = makeError("protocol negotiation timed out");
  }
  if (!*protocol) {
    stream->reset();
    if (!closed_ && !connection->closed) {
      log(LogLevel::kError, "inbound stream from " + shortText(connection->info.remotePeer) +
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
  auto served = serve(std::move(incoming));
  co_await std::move(served);
}

void Host::setStreamHandler(const std::string& protocol, StreamHandler handler) {
  if (closed_ || protocol.empty() || !handler) return;
  const bool added = !handlers_.contains(protocol);
  handlers_[protocol] = std::move(handler);
  if (added) protocolsChanged();
}

void Host::removeStreamHandler(const std::string& protocol) {
  if (handlers_.erase(protocol) > 0) protocolsChanged();
}

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> ids;
  for (const auto& entry : handlers_) ids.push_back(entry.first);
  return ids;
}

void Host::protocolsChanged() {
  if (identify_) identify_->schedulePush();
}

// ---- events and closing --------------------------------------------------------

std::uint64_t Host::subscribe(HostEventHandler handler) {
  if (closed_ || !handler) return 0;
  const auto id = nextSubscription_++;
  subscribers_.emplace(id, std::move(handler));
  return id;
}

void Host::unsubscribe(std::uint64_t subscription) {
  subscribers_.erase(subscription);
}

void Host::emit(const HostEvent& event) {
  std::vector<HostEventHandler> handlers;
  for (const auto& entry : subscribers_) handlers.push_back(entry.second);
  for (const auto& handler : handlers) handler(event);
}

void Host::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& listener : listeners_) listener->close();
  auto slots = cancelSlots_;
  for (const auto& slot : slots) slot->cancel();
  auto jobs = std::exchange(dials_, {});
  for (auto& entry : jobs) {
    auto& job = entry.second;
    if (job->done) continue;
    job->status = makeError("host is closed");
    job->done = true;
    job->finished.notifyAll();
  }
  auto connections = connections_;
  for (auto& entry : connections) {
    for (auto& connection : entry.second) {
      markIdentifyDone(connection);
      connection->muxed->close();
    }
  }
  handlers_.clear();
  subscribers_.clear();
  peerRouting_ = nullptr;
  log(LogLevel::kInfo, "host closed");
}

}  // namespace p2p
