#include "p2p/kad/dht.hpp"

#include <algorithm>
#include <ctime>
#include <random>

#include "p2p/common/spawn.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/kad/record_validation.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p::kad {

namespace {

const std::string kProtocol(kProtocolId);

bool listsProtocol(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kProtocol) != protocols.end();
}

// Now as RFC 3339 text in UTC, as records carry it.
Bytes timeReceivedNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return Bytes(text, text + length);
}

// Key bytes (shaped like a peer ID) whose position shares exactly `shared`
// leading bits with `local`: a target inside one bucket of ours.
Bytes randomKeyInBucket(const Key& local, std::size_t shared, std::mt19937_64& random) {
  while (true) {
    Bytes seed(32);
    for (auto& byte : seed) byte = static_cast<std::uint8_t>(random());
    Bytes candidate = multihashSha256(seed);
    if (commonPrefixLength(keyOf(ByteView(candidate)), local) == shared) return candidate;
  }
}

// Deepest bucket that a refresh walks: beyond it the chance of drawing a key
// by trial grows too small, and tables that deep are rare.
constexpr std::size_t kDeepestRefreshedBucket = 15;

}  // namespace

// One request in flight: the work runs detached so that a peer that never
// answers (or a dial that hangs) costs the caller no more than its limit.
struct Dht::Exchange {
  explicit Exchange(const boost::asio::any_io_executor& executor) : done(executor) {}
  std::optional<Result<Message>> result;
  StreamPtr stream;
  bool abandoned = false;
  AsyncSignal done;

  void finish(Result<Message> value) {
    if (result) return;
    result = std::move(value);
    done.notifyAll();
  }
};

struct Dht::LookupRun {
  LookupRun(const boost::asio::any_io_executor& executor, Lookup started)
      : lookup(std::move(started)), changed(executor) {}
  Lookup lookup;
  Bytes key;
  std::optional<PeerId> wanted;
  bool found = false;
  bool over = false;
  AsyncSignal changed;
};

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
      stopSignal_(host_->executor()) {}

void Dht::log(LogLevel level, const std::string& text) const {
  if (host_) host_->log(level, "kad: " + text);
}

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
  if (outcome.result != RoutingTable::AddResult::kBucketFull || !outcome.check) return;
  // The bucket keeps its peers unless its least recently seen fails a check.
  if (!checking_.insert(*outcome.check).second) return;
  spawnDetached(host_->executor(), checkTask(shared_from_this(), *outcome.check, peer),
                host_->config().log, "kad liveness check");
}

void Dht::peerFailed(const PeerId& peer) {
  if (table_.remove(peer)) log(LogLevel::kDebug, "dropped " + peer.toBase58() + ": no answer");
}

Task<void> Dht::checkTask(std::shared_ptr<Dht> self, PeerId stale, PeerId fresh) {
  Message ping;
  ping.type = MessageType::kPing;
  auto answer = co_await self->request(stale, std::move(ping), true);
  self->checking_.erase(stale);
  if (self->stopped_) co_return;
  if (answer) {
    self->table_.touch(stale, Clock::now());
  } else if (self->table_.replace(stale, fresh, Clock::now())) {
    self->log(LogLevel::kDebug,
              "replaced " + stale.toBase58() + " (no answer) by " + fresh.toBase58());
  }
}

// ---- requests to peers ----

Task<Result<Message>> Dht::request(PeerId peer, Message message, bool expectAnswer) {
  if (stopped_) co_return makeError("the DHT is stopped");
  auto exchange = std::make_shared<Exchange>(host_->executor());
  spawnDetached(host_->executor(),
                exchangeTask(shared_from_this(), exchange, peer, std::move(message), expectAnswer),
                host_->config().log, "kad request");
  const auto deadline = std::chrono::steady_clock::now() + options_.config.requestTimeout;
  while (!exchange->result) {
    const bool woken = co_await exchange->done.waitUntil(deadline);
    if (!woken) break;
  }
  if (!exchange->result) {
    exchange->abandoned = true;
    if (exchange->stream) exchange->stream->reset();
    co_return makeError("no answer from " + peer.toBase58() + " in time");
  }
  co_return std::move(*exchange->result);
}

Task<void> Dht::exchangeTask(std::shared_ptr<Dht> self, std::shared_ptr<Exchange> exchange,
                             PeerId peer, Message message, bool expectAnswer) {
  if (self->stopped_) {
    exchange->finish(makeError("the DHT is stopped"));
    co_return;
  }
  const auto connected = self->host_->connectedPeers();
  if (std::find(connected.begin(), connected.end(), peer) == connected.end()) {
    // Only known addresses are dialled: asking the host to find the peer
    // would start a lookup from inside a lookup.
    auto addresses = self->host_->peerStore().addresses(peer);
    if (addresses.empty()) {
      exchange->finish(makeError("no address for the peer"));
      co_return;
    }
    auto status = co_await self->host_->connect(peer, std::move(addresses));
    if (!status) {
      exchange->finish(status.error());
      co_return;
    }
  }
  if (self->stopped_ || exchange->abandoned) {
    exchange->finish(makeError("abandoned"));
    co_return;
  }
  std::vector<std::string> protocols{kProtocol};
  auto opened = co_await self->host_->newStream(peer, std::move(protocols));
  if (!opened) {
    exchange->finish(opened.error());
    co_return;
  }
  StreamPtr stream = opened->stream;
  if (self->stopped_ || exchange->abandoned) {
    stream->reset();
    exchange->finish(makeError("abandoned"));
    co_return;
  }
  exchange->stream = stream;
  const MessageType type = message.type;
  auto written = co_await stream->write(frameMessage(message));
  if (!written) {
    stream->reset();
    exchange->finish(written.error());
    co_return;
  }
  if (!expectAnswer) {
    exchange->finish(Message{});
    (void)co_await stream->closeWrite();
  }
  BufferedReader reader(*stream);
  if (expectAnswer) {
    auto read = co_await readMessage(reader, kMaxMessageSize);
    if (!read) {
      stream->reset();
      exchange->finish(read.error());
      co_return;
    }
    if (read->kind == MessageRead::Kind::kEnd) {
      stream->reset();
      exchange->finish(makeError("stream closed without an answer"));
      co_return;
    }
    if (read->kind == MessageRead::Kind::kInvalid || read->message.type != type) {
      const std::string problem = read->kind == MessageRead::Kind::kInvalid
                                      ? read->problem
                                      : std::string("answer of another type");
      if (!self->stopped_) {
        self->log(LogLevel::kWarning, "resetting stream to " + peer.toBase58() + ": " + problem);
      }
      stream->reset();
      exchange->finish(makeError(problem));
      co_return;
    }
    exchange->finish(std::move(read->message));
    (void)co_await stream->closeWrite();
  }
  // Wait for the peer to close its side too, so the stream ends cleanly;
  // anything more it sends is not wanted, and a peer that keeps it open is
  // cut off after the request time limit.
  Deadline linger(exchange->done.executor(), self->options_.config.requestTimeout,
                  [stream] { stream->reset(); });
  auto rest = co_await readMessage(reader, kMaxMessageSize);
  if (!rest || rest->kind != MessageRead::Kind::kEnd) stream->reset();
}

// ---- lookups ----

Task<FindPeerResult> Dht::findPeer(PeerId peer) {
  FindPeerResult result;
  if (stopped_ || peer == localPeer_) co_return result;
  auto outcome = co_await runLookup(peer.bytes(), peer, options_.config.findPeerTimeout);
  result.stats = outcome.stats;
  if (!stopped_) result.addresses = host_->peerStore().addresses(peer);
  co_return result;
}

Task<ClosestPeersResult> Dht::closestPeers(Bytes key, std::chrono::milliseconds limit) {
  co_return co_await runLookup(std::move(key), std::nullopt, limit);
}

Task<ClosestPeersResult> Dht::runLookup(Bytes key, std::optional<PeerId> wanted,
                                        std::chrono::milliseconds limit) {
  ClosestPeersResult result;
  if (stopped_) co_return result;
  auto self = shared_from_this();
  const Key target = keyOf(ByteView(key));
  LookupConfig config{options_.config.bucketSize, options_.config.concurrency,
                      options_.config.resiliency};
  auto run = std::make_shared<LookupRun>(
      host_->executor(),
      Lookup(target, localPeer_, config, table_.closest(target, options_.config.bucketSize)));
  run->key = std::move(key);
  run->wanted = std::move(wanted);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopped_ && !run->found) {
    for (auto& peer : run->lookup.next()) {
      spawnDetached(host_->executor(), queryTask(self, run, std::move(peer)), host_->config().log,
                    "kad query");
    }
    if (run->lookup.finished() || run->lookup.inFlight() == 0) break;
    const bool woken = co_await run->changed.waitUntil(deadline);
    if (!woken) {
      result.stats.timedOut = true;
      break;
    }
  }
  run->over = true;
  result.peers = run->lookup.closestAnswered();
  result.stats.rounds = run->lookup.rounds();
  result.stats.queried = run->lookup.queried();
  co_return result;
}

Task<void> Dht::queryTask(std::shared_ptr<Dht> self, std::shared_ptr<LookupRun> run, PeerId peer) {
  Message request;
  request.type = MessageType::kFindNode;
  request.key = run->key;
  auto answer = co_await self->request(peer, std::move(request), true);
  if (self->stopped_) co_return;
  if (!answer) {
    self->peerFailed(peer);
    run->lookup.failed(peer);
    run->changed.notifyAll();
    co_return;
  }
  // It answered a DHT request, so it serves the protocol.
  self->offerPeer(peer);
  auto closer = self->takePeers(answer->closerPeers);
  if (run->wanted && !run->over) {
    if (peer == *run->wanted ||
        std::find(closer.begin(), closer.end(), *run->wanted) != closer.end()) {
      run->found = !self->host_->peerStore().addresses(*run->wanted).empty();
    }
  }
  run->lookup.answered(peer, closer);
  run->changed.notifyAll();
}

std::vector<Multiaddr> Dht::checkedAddresses(const std::vector<Bytes>& addrs) const {
  std::vector<Multiaddr> out;
  for (const auto& bytes : addrs) {
    if (out.size() >= kMaxAddressesKept) break;
    if (bytes.empty() || bytes.size() > kMaxMultiaddrBytes) continue;
    auto address = Multiaddr::fromBytes(bytes);
    if (!address || address->empty()) continue;
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  return out;
}

std::vector<PeerId> Dht::takePeers(const std::vector<PeerInfo>& peers) {
  std::vector<PeerId> out;
  const auto connected = host_->connectedPeers();
  for (const auto& info : peers) {
    auto peer = PeerId::fromBytes(info.id);
    if (!peer || *peer == localPeer_) continue;
    auto addresses = checkedAddresses(info.addrs);
    if (!addresses.empty()) {
      host_->peerStore().addAddresses(*peer, addresses, PeerStore::kTemporaryAddressTtl);
    }
    const bool reachable = !addresses.empty() ||
                           std::find(connected.begin(), connected.end(), *peer) != connected.end();
    if (reachable) out.push_back(std::move(*peer));
  }
  return out;
}

// ---- refresh ----

bool Dht::refresh() {
  if (stopped_ || refreshing_) return false;
  refreshing_ = true;
  spawnDetached(host_->executor(), refreshTask(shared_from_this()), host_->config().log,
                "kad refresh");
  return true;
}

Task<void> Dht::refreshTask(std::shared_ptr<Dht> self) {
  const auto limit = self->options_.config.refreshQueryTimeout;
  // Our own neighbourhood first: it fills the deepest buckets.
  co_await self->runLookup(self->localPeer_.bytes(), std::nullopt, limit);
  // Then one random target in every bucket up to the deepest one in use.
  std::size_t deepest = 0;
  for (std::size_t i = 0; i <= kDeepestRefreshedBucket; ++i) {
    if (!self->table_.bucket(i).empty()) deepest = i;
  }
  std::mt19937_64 random(std::random_device{}());
  for (std::size_t i = 0; i <= deepest && !self->stopped_; ++i) {
    if (self->table_.bucket(i).size() >= self->table_.bucketSize()) continue;
    co_await self->runLookup(randomKeyInBucket(self->table_.localKey(), i, random), std::nullopt,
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
  auto nextRefresh = std::chrono::steady_clock::now() + config.refreshInterval;
  auto nextFill = std::chrono::steady_clock::now() + config.fillInterval;
  while (!self->stopped_) {
    const bool stopping = co_await self->stopSignal_.waitUntil(std::min(nextRefresh, nextFill));
    if (stopping || self->stopped_) break;
    if (self->host_->isClosed()) {
      self->stop();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextFill) {
      nextFill = now + config.fillInterval;
      if (self->table_.size() <= config.smallTable) {
        for (const auto& peer : self->host_->connectedPeers()) {
          if (self->host_->peerStore().supports(peer, kProtocol)) self->offerPeer(peer);
        }
      }
    }
    if (now >= nextRefresh) {
      nextRefresh = now + config.refreshInterval;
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
  BufferedReader reader(*stream.stream);
  while (!self->stopped_) {
    std::optional<Deadline> idle;
    idle.emplace(self->host_->executor(), self->options_.config.inboundIdle,
                 [s = stream.stream] { s->reset(); });
    auto read = co_await readMessage(reader, kMaxMessageSize);
    idle.reset();
    if (self->stopped_) break;
    if (!read) {
      stream.stream->reset();
      break;
    }
    if (read->kind == MessageRead::Kind::kEnd) {
      (void)co_await stream.stream->closeWrite();
      break;
    }
    auto answer = read->kind == MessageRead::Kind::kMessage
                      ? self->answer(from, read->message)
                      : Result<std::optional<Message>>(makeError(read->problem));
    if (!answer) {
      self->log(LogLevel::kWarning,
                "resetting stream from " + from.toBase58() + ": " + answer.message());
      stream.stream->reset();
      break;
    }
    if (!answer->has_value()) continue;
    auto written = co_await stream.stream->write(frameMessage(**answer));
    if (!written) {
      stream.stream->reset();
      break;
    }
  }
}

Result<std::optional<Message>> Dht::answer(const PeerId& from, const Message& request) {
  Message reply;
  reply.type = request.type;
  reply.clusterLevelRaw = request.clusterLevelRaw;
  switch (request.type) {
    case MessageType::kPing:
      return std::optional<Message>(std::move(reply));
    case MessageType::kFindNode: {
      reply.key = request.key;
      if (request.key == localPeer_.bytes()) {
        reply.closerPeers = {selfInfo()};
        return std::optional<Message>(std::move(reply));
      }
      // A peer we can name exactly is the whole answer.
      if (auto target = PeerId::fromBytes(request.key); target && *target != from) {
        if (auto info = peerInfo(*target)) {
          reply.closerPeers = {std::move(*info)};
          return std::optional<Message>(std::move(reply));
        }
      }
      reply.closerPeers = closerPeers(request.key, from);
      return std::optional<Message>(std::move(reply));
    }
    case MessageType::kGetValue: {
      if (request.key.empty()) return makeError("GET_VALUE without a key");
      reply.key = request.key;
      reply.record = records_.get(request.key);
      reply.closerPeers = closerPeers(request.key, from);
      return std::optional<Message>(std::move(reply));
    }
    case MessageType::kPutValue: {
      if (!request.record) return makeError("PUT_VALUE without a record");
      auto valid = validateRecord(request.key, *request.record);
      if (!valid) return makeError("PUT_VALUE refused: " + valid.message());
      auto stored = records_.put(*request.record, timeReceivedNow());
      if (!stored) return makeError("PUT_VALUE refused: " + stored.message());
      return std::optional<Message>(request);
    }
    case MessageType::kGetProviders: {
      if (request.key.empty()) return makeError("GET_PROVIDERS without a key");
      reply.key = request.key;
      for (const auto& provider : providers_.providers(request.key)) {
        if (auto info = peerInfo(provider)) reply.providerPeers.push_back(std::move(*info));
      }
      reply.closerPeers = closerPeers(request.key, from);
      return std::optional<Message>(std::move(reply));
    }
    case MessageType::kAddProvider: {
      if (request.key.empty()) return makeError("ADD_PROVIDER without a key");
      // Only the sender may name itself a provider.
      for (const auto& info : request.providerPeers) {
        if (info.id != from.bytes()) continue;
        auto addresses = checkedAddresses(info.addrs);
        if (!addresses.empty()) {
          host_->peerStore().addAddresses(from, addresses, PeerStore::kIdentifiedAddressTtl);
        }
        auto added = providers_.add(request.key, from);
        if (!added) log(LogLevel::kDebug, "provider record refused: " + added.message());
      }
      return std::optional<Message>();
    }
  }
  return makeError("unknown request");
}

std::vector<PeerInfo> Dht::closerPeers(const Bytes& key, const PeerId& requester) const {
  std::vector<PeerInfo> out;
  // One more than k, in case the requester is among them.
  for (const auto& peer : table_.closest(keyOf(ByteView(key)), options_.config.bucketSize + 1)) {
    if (peer == requester || out.size() >= options_.config.bucketSize) continue;
    if (auto info = peerInfo(peer)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<PeerInfo> Dht::peerInfo(const PeerId& peer) const {
  auto addresses = host_->peerStore().addresses(peer);
  if (addresses.empty()) return std::nullopt;
  PeerInfo info;
  info.id = peer.bytes();
  for (const auto& address : addresses) {
    if (info.addrs.size() >= kMaxAddressesKept) break;
    info.addrs.push_back(address.bytes());
  }
  const auto connected = host_->connectedPeers();
  info.connection = std::find(connected.begin(), connected.end(), peer) != connected.end()
                        ? ConnectionType::kConnected
                        : ConnectionType::kNotConnected;
  return info;
}

PeerInfo Dht::selfInfo() const {
  PeerInfo info;
  info.id = localPeer_.bytes();
  for (const auto& address : host_->advertisedAddresses()) info.addrs.push_back(address.bytes());
  info.connection = ConnectionType::kConnected;
  return info;
}

void Dht::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!host_->isClosed()) {
    if (serving_) host_->removeStreamHandler(kProtocol);
    host_->unsubscribe(hostSubscription_);
  }
  serving_ = false;
  stopSignal_.notifyAll();
  // Nothing touches the host once stopped; letting go of it here means a
  // host closed before us is not kept alive past its I/O context.
  host_.reset();
}

}  // namespace p2p::kad
