#include "p2p/kad/dht.hpp"

#include <algorithm>
#include <random>

#include "p2p/common/spawn.hpp"
#include "p2p/kad/peer_info.hpp"
#include "p2p/kad/request_exchange.hpp"
#include "p2p/kad/request_server.hpp"

namespace p2p::kad {

namespace {

const std::string kProtocol(kProtocolId);

bool listsProtocol(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kProtocol) != protocols.end();
}

// Deepest bucket that a refresh walks: beyond it the chance of drawing a key
// by trial grows too small, and tables that deep are rare.
constexpr std::size_t kDeepestRefreshedBucket = 15;

}  // namespace

// attach() is kept apart from the constructor because it needs weak_from_this() and
// shared_from_this(), which work only once a shared pointer owns the object.
Result<std::shared_ptr<Dht>> Dht::start(std::shared_ptr<Host> host, DhtOptions options) {
  if (!host || host->isClosed()) return makeError("the DHT needs an open host");
  auto dht = std::make_shared<Dht>(std::move(host), std::move(options));
  dht->attach();
  return dht;
}

Dht::Dht(std::shared_ptr<Host> host, DhtOptions options)
    : host_(std::move(host)),
      options_(std::move(options)),
      localPeer_(host_->peerId()),
      table_(localPeer_, options_.config.bucketSize),
      records_(RecordLimits{.ttl = options_.config.recordTtl}, steadyStoreClock()),
      providers_(ProviderLimits{.ttl = options_.config.recordTtl}, steadyStoreClock()),
      responder_(localPeer_, options_.config.bucketSize, table_, records_, providers_,
                 NodeView{
                     .addresses = [this](const PeerId& peer) {
                       return host_->peerStore().addresses(peer);
                     },
                     .isConnected = [this](const PeerId& peer) { return host_->isConnected(peer); },
                     .ownAddresses = [this] { return host_->advertisedAddresses(); },
                     .timeReceived = timeReceivedNow,
                 }),
      stopSignal_(host_->executor()) {}

void Dht::log(LogLevel level, const std::string& text) const {
  if (host_) host_->log(level, "kad: " + text);
}

// The event callback holds a weak pointer, because the DHT owns the host and a strong one would
// close a cycle. The periodic task does hold the DHT, so it lives on until stop() even when the
// caller lets go of it.
void Dht::attach() {
  std::weak_ptr<Dht> weak = weak_from_this();
  hostSubscription_ = host_->subscribe([weak](const HostEvent& event) {
    if (auto self = weak.lock()) self->onHostEvent(event);
  });
  // Peers identified before we came.
  for (const auto& peer : host_->connectedPeers()) {
    if (host_->peerStore().supports(peer, kProtocol)) offerPeer(peer);
  }
  reachability_ = host_->reachability();
  applyMode();
  spawnDetached(host_->executor(), periodicTask(shared_from_this()), host_->config().log,
                "kad periodic work");
}

PeerRouting Dht::peerRouting() {
  std::weak_ptr<Dht> weak = weak_from_this();
  // The body reads `weak` through the lambda object, which must still exist when the task first
  // runs; afterwards `self` and the parameter live in the coroutine frame. A stopped or vanished
  // DHT gives an empty list, not an error.
  return [weak](PeerId peer) -> Task<std::vector<Multiaddr>> {
    auto self = weak.lock();
    if (!self || self->stopped_) co_return std::vector<Multiaddr>{};
    auto found = co_await self->findPeer(std::move(peer));
    co_return std::move(found.addresses);
  };
}

void Dht::onHostEvent(const HostEvent& event) {
  if (stopped_) return;
  switch (event.kind) {
    case HostEventKind::kPeerIdentified:
    case HostEventKind::kPeerProtocolsChanged:
      if (listsProtocol(event.protocols)) {
        offerPeer(event.peer);
      } else if (table_.remove(event.peer)) {
        noteTableSize();
        log(LogLevel::kDebug, "dropped " + event.peer.toBase58() + ": no longer a DHT server");
      }
      break;
    case HostEventKind::kReachabilityChanged:
      setReachability(event.reachability);
      break;
    case HostEventKind::kHostClosing:
      stop();
      break;
    case HostEventKind::kPeerConnected:
    case HostEventKind::kPeerDisconnected:
    case HostEventKind::kLocalProtocolsChanged:
    case HostEventKind::kLocalAddressesChanged:
      break;
  }
}

void Dht::setReachability(Reachability reachability) {
  reachability_ = reachability;
  applyMode();
}

void Dht::applyMode() {
  if (stopped_) return;
  const bool serve = options_.forceServer || reachability_ == Reachability::kPublic;
  if (serve == serving_) return;
  serving_ = serve;
  if (serve) {
    std::weak_ptr<Dht> weak = weak_from_this();
    host_->setStreamHandler(
        kProtocol, [weak](ProtocolStream stream) { return serveInbound(weak, std::move(stream)); });
    log(LogLevel::kNotice, "server mode");
  } else {
    host_->removeStreamHandler(kProtocol);
    log(LogLevel::kNotice, "client mode");
  }
}

void Dht::offerPeer(const PeerId& peer) {
  if (stopped_) return;
  auto outcome = table_.add(peer, Clock::now());
  noteTableSize();
  if (outcome.result != RoutingTable::AddResult::kBucketFull || !outcome.check) return;
  // The bucket keeps its peers unless its least recently seen fails a check.
  if (!checking_.insert(*outcome.check).second) return;
  spawnDetached(host_->executor(), checkTask(shared_from_this(), *outcome.check, peer),
                host_->config().log, "kad liveness check");
}

void Dht::peerFailed(const PeerId& peer) {
  if (!table_.remove(peer)) return;
  noteTableSize();
  log(LogLevel::kDebug, "dropped " + peer.toBase58() + ": no answer");
}

void Dht::noteTableSize() {
  tableSize_.store(table_.size(), std::memory_order_relaxed);
}

Task<void> Dht::checkTask(std::shared_ptr<Dht> self, PeerId stale, PeerId fresh) {
  Message ping;
  ping.type = MessageType::kPing;
  auto answer = co_await self->request(stale, std::move(ping));
  self->checking_.erase(stale);
  if (self->stopped_) co_return;
  if (answer) {
    self->table_.touch(stale, Clock::now());
  } else if (self->table_.replace(stale, fresh, Clock::now())) {
    self->noteTableSize();
    self->log(LogLevel::kDebug,
              "replaced " + stale.toBase58() + " (no answer) by " + fresh.toBase58());
  }
}

// ---- requests to peers ----

Task<Result<Message>> Dht::request(PeerId peer, Message message) {
  if (stopped_) co_return makeError("the DHT is stopped");
  auto self = shared_from_this();
  RequestExchange exchange{
      .executor = host_->executor(),
      .limit = options_.config.requestTimeout,
      .open = [self, peer](std::function<bool()> wanted) {
        return self->openRequestStream(peer, std::move(wanted));
      },
      .warn = [self](const std::string& text) { self->log(LogLevel::kWarning, text); },
      .log = host_->config().log,
  };
  co_return co_await exchangeRequest(std::move(exchange), std::move(peer), std::move(message));
}

Task<Result<StreamPtr>> Dht::openRequestStream(PeerId peer, std::function<bool()> wanted) {
  if (stopped_) co_return makeError("the DHT is stopped");
  if (!host_->isConnected(peer)) {
    // Only known addresses are dialled: asking the host to find the peer
    // would start a lookup from inside a lookup.
    auto addresses = host_->peerStore().addresses(peer);
    if (addresses.empty()) co_return makeError("no address for the peer");
    auto status = co_await host_->connect(peer, std::move(addresses));
    if (!status) co_return status.error();
  }
  if (stopped_ || !wanted()) co_return makeError("abandoned");
  std::vector<std::string> protocols{kProtocol};
  auto opened = co_await host_->newStream(peer, std::move(protocols));
  if (!opened) co_return opened.error();
  if (stopped_) {
    opened->stream->reset();
    co_return makeError("abandoned");
  }
  co_return opened->stream;
}

// ---- lookups ----

Task<FindPeerResult> Dht::findPeer(PeerId peer) {
  FindPeerResult result;
  if (stopped_ || peer == localPeer_) co_return result;
  auto outcome = co_await lookupKey(peer.bytes(), peer, options_.config.findPeerTimeout);
  result.stats = outcome.stats;
  if (!stopped_) result.addresses = host_->peerStore().addresses(peer);
  co_return result;
}

Task<ClosestPeersResult> Dht::closestPeers(Bytes key, std::chrono::milliseconds limit) {
  co_return co_await lookupKey(std::move(key), std::nullopt, limit);
}

Task<ClosestPeersResult> Dht::lookupKey(Bytes key, std::optional<PeerId> wanted,
                                        std::chrono::milliseconds limit) {
  if (stopped_) co_return ClosestPeersResult{};
  lookupsStarted_.fetch_add(1, std::memory_order_relaxed);
  auto self = shared_from_this();
  const Key target = keyOf(ByteView(key));
  LookupConfig config{options_.config.bucketSize, options_.config.concurrency,
                      options_.config.resiliency};
  Lookup lookup(target, localPeer_, config, table_.closest(target, options_.config.bucketSize));
  LookupNetwork network{
      .executor = host_->executor(),
      .log = host_->config().log,
      .ask = [self, key = std::move(key)](PeerId peer) { return self->askCloser(peer, key); },
      .stopped = [self] { return self->stopped_; },
      .reachable = [self](const PeerId& peer) {
        return !self->host_->peerStore().addresses(peer).empty();
      },
  };
  co_return co_await runLookup(std::move(network), std::move(lookup), std::move(wanted), limit);
}

Task<Result<std::vector<PeerId>>> Dht::askCloser(PeerId peer, Bytes key) {
  Message findNode;
  findNode.type = MessageType::kFindNode;
  findNode.key = std::move(key);
  auto answer = co_await request(peer, std::move(findNode));
  if (stopped_) co_return makeError("the DHT is stopped");
  if (!answer) {
    peerFailed(peer);
    co_return answer.error();
  }
  // It answered a DHT request, so it serves the protocol.
  offerPeer(peer);
  co_return takePeers(answer->closerPeers);
}

std::vector<PeerId> Dht::takePeers(const std::vector<PeerInfo>& peers) {
  std::vector<PeerId> out;
  for (const auto& info : peers) {
    auto peer = PeerId::fromBytes(info.id);
    if (!peer || *peer == localPeer_) continue;
    auto addresses = checkedAddresses(info.addrs);
    if (!addresses.empty()) {
      host_->peerStore().addAddresses(*peer, addresses, PeerStore::kTemporaryAddressTtl);
    }
    if (!addresses.empty() || host_->isConnected(*peer)) out.push_back(std::move(*peer));
  }
  return out;
}

// ---- refresh ----

bool Dht::refresh() {
  if (stopped_ || refreshing_) return false;
  // Set before the task runs and cleared at its end, so a call made meanwhile returns false and
  // starts nothing.
  refreshing_ = true;
  spawnDetached(host_->executor(), refreshTask(shared_from_this()), host_->config().log,
                "kad refresh");
  return true;
}

Task<void> Dht::refreshTask(std::shared_ptr<Dht> self) {
  const auto limit = self->options_.config.refreshQueryTimeout;
  // Our own neighbourhood first: it fills the deepest buckets.
  co_await self->lookupKey(self->localPeer_.bytes(), std::nullopt, limit);
  // Then one random target in every bucket up to the deepest one in use.
  std::size_t deepest = 0;
  for (std::size_t i = 0; i <= kDeepestRefreshedBucket; ++i) {
    if (!self->table_.bucket(i).empty()) deepest = i;
  }
  std::mt19937_64 random(std::random_device{}());
  for (std::size_t i = 0; i <= deepest && !self->stopped_; ++i) {
    if (self->table_.bucket(i).size() >= self->table_.bucketSize()) continue;
    co_await self->lookupKey(randomKeyInBucket(self->table_.localKey(), i, random), std::nullopt,
                             limit);
  }
  self->refreshing_ = false;
  if (!self->stopped_) {
    self->log(LogLevel::kDebug,
              "refresh done, " + std::to_string(self->table_.size()) + " peers in the table");
  }
}

Task<void> Dht::periodicTask(std::shared_ptr<Dht> self) {
  const auto& config = self->options_.config;
  // The first refresh and the first fill come one interval after the start, not at once.
  auto nextRefresh = std::chrono::steady_clock::now() + config.refreshInterval;
  auto nextFill = std::chrono::steady_clock::now() + config.fillInterval;
  while (!self->stopped_) {
    // Sleeps until the nearer of the two times; stop() signals to end the sleep early.
    const bool stopping = co_await self->stopSignal_.waitUntil(std::min(nextRefresh, nextFill));
    if (stopping || self->stopped_) break;
    if (self->host_->isClosed()) {
      self->stop();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextFill) {
      // Counted from now, not from the time that was due, so a late wake-up does not lead to
      // several runs in a row.
      nextFill = now + config.fillInterval;
      // One failed request removes a peer from the table even if it stays connected; this offers
      // such peers again when the table runs low.
      if (self->table_.size() <= config.smallTable) {
        for (const auto& peer : self->host_->connectedPeers()) {
          if (self->host_->peerStore().supports(peer, kProtocol)) self->offerPeer(peer);
        }
      }
    }
    if (now >= nextRefresh) {
      nextRefresh = now + config.refreshInterval;
      // If the last refresh is still running this does nothing, and the next try is a full
      // interval away.
      self->refresh();
    }
  }
}

// ---- serving ----

Task<void> Dht::serveInbound(std::weak_ptr<Dht> weak, ProtocolStream stream) {
  auto self = weak.lock();
  if (!self || self->stopped_) {
    stream.stream->reset();
    co_return;
  }
  const PeerId from = stream.connection.remotePeer;
  RequestServer server{
      .executor = self->host_->executor(),
      .idle = self->options_.config.inboundIdle,
      .answer = [self, from](const Message& request) { return self->answer(from, request); },
      .serving = [self] { return !self->stopped_; },
      .warn = [self](const std::string& text) { self->log(LogLevel::kWarning, text); },
  };
  co_await serveRequests(std::move(server), std::move(stream.stream), from);
}

Result<std::optional<Message>> Dht::answer(const PeerId& from, const Message& request) {
  auto answer = responder_.answer(from, request);
  if (!answer) return answer.error();
  if (!answer->senderAddresses.empty()) {
    host_->peerStore().addAddresses(from, answer->senderAddresses, PeerStore::kIdentifiedAddressTtl);
  }
  for (const auto& refusal : answer->refusals) {
    log(LogLevel::kDebug, "provider record refused: " + refusal);
  }
  return std::move(answer->reply);
}

// Takes effect once. The flag goes up first, so code triggered by the calls below already sees a
// stopped DHT, and the handler and subscription are removed while host_ is still held. Tasks in
// flight are not cancelled; they notice stopped_ when they resume.
void Dht::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!host_->isClosed()) {
    if (serving_) host_->removeStreamHandler(kProtocol);
    host_->unsubscribe(hostSubscription_);
  }
  serving_ = false;
  // Wakes periodicTask(), which then ends and gives up its hold on this object.
  stopSignal_.notifyAll();
  // Nothing touches the host once stopped; letting go of it here means a
  // host closed before us is not kept alive past its I/O context.
  host_.reset();
}

}  // namespace p2p::kad
