#include "p2p/pubsub/pubsub_service.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <random>

#include "p2p/common/spawn.hpp"
#include "p2p/common/string_keyed.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/rpc_stream.hpp"

namespace p2p::pubsub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProtocolIds[] = {kGossipsubV11Id, kGossipsubV10Id, kFloodsubId};

bool listsPubsub(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(),
                     [](const std::string& id) { return protocolFromId(id).has_value(); });
}

std::uint64_t nanosecondsSinceEpoch() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Our side of the conversation with one peer: the stream we opened and write
// on (with its send queue) and the latest stream the peer opened to us.
struct PubsubService::PeerLink {
  PeerLink(const asio::any_io_executor& executor, PeerId id)
      : peer(std::move(id)), wake(executor) {}

  PeerId peer;
  bool opening = false;
  bool refused = false;  // our last stream attempt failed
  bool closed = false;
  bool writing = false;  // a frame is on its way out
  bool ended = false;    // our stream was closed cleanly; nothing more goes
  StreamPtr outbound;
  StreamPtr inbound;
  struct Frame {
    Bytes bytes;
    std::chrono::steady_clock::time_point queued;
    // The ID of the one message the frame carries; empty for subscriptions
    // and control, which are state the peer must hear and are never dropped.
    std::string messageId;
  };
  std::deque<Frame> queue;
  std::size_t queuedBytes = 0;
  // The messages waiting in `queue`, each with whether it still has to go:
  // one the peer has sent us, or listed in an IHAVE, it has already.
  StringKeyMap<bool> queuedMessages;
  // When the peer last took a frame, or when frames began to wait for it.
  std::chrono::steady_clock::time_point lastProgress;
  // When a frame last came from the peer on its stream to us: a peer that
  // still speaks is alive, however slowly it reads.
  std::chrono::steady_clock::time_point lastHeard;
  bool overflowLogged = false;
  bool staleLogged = false;
  AsyncSignal wake;
};

Result<std::shared_ptr<PubsubService>> PubsubService::start(std::shared_ptr<Host> host,
                                                            RouterConfig config) {
  if (!host || host->isClosed()) return makeError("pubsub needs an open host");
  std::random_device entropy;
  const std::uint64_t seed = std::uint64_t{entropy()} << 32 | entropy();
  auto service =
      std::make_shared<PubsubService>(std::move(host), config, nanosecondsSinceEpoch(), seed);
  service->attach();
  return service;
}

PubsubService::PubsubService(std::shared_ptr<Host> host, RouterConfig config,
                             std::uint64_t seqnoStart, std::uint64_t seed)
    : host_(std::move(host)), router_(config, host_->identity(), seqnoStart, seed) {}

void PubsubService::log(LogLevel level, const std::string& text) const {
  host_->log(level, "pubsub: " + text);
}

void PubsubService::attach() {
  std::weak_ptr<PubsubService> weak = weak_from_this();
  for (auto id : kProtocolIds) {
    host_->setStreamHandler(std::string(id), [weak](ProtocolStream stream) {
      return serveInbound(weak, std::move(stream));
    });
  }
  hostSubscription_ = host_->subscribe([weak](const HostEvent& event) {
    if (auto self = weak.lock()) self->onHostEvent(event);
  });
  // Peers identified before we came.
  for (const auto& peer : host_->connectedPeers()) {
    auto protocols = host_->peerStore().protocols(peer);
    if (listsPubsub(protocols)) openOutbound(peer, preferredProtocols(protocols));
  }
  spawnDetached(host_->executor(), heartbeatTask(shared_from_this()), host_->config().log,
                "pubsub heartbeat");
}

void PubsubService::onHostEvent(const HostEvent& event) {
  if (stopped_) return;
  switch (event.kind) {
    case HostEventKind::kPeerIdentified:
    case HostEventKind::kPeerProtocolsChanged:
      if (listsPubsub(event.protocols)) {
        openOutbound(event.peer, preferredProtocols(event.protocols));
      }
      break;
    case HostEventKind::kPeerDisconnected:
      reported_.erase(event.peer);
      streamLostAt_.erase(event.peer);
      if (auto found = links_.find(event.peer); found != links_.end()) {
        dropLink(event.peer, found->second);
      }
      router_.removePeer(event.peer);
      break;
    case HostEventKind::kHostClosing:
      stop();
      break;
    case HostEventKind::kPeerConnected:
    case HostEventKind::kLocalProtocolsChanged:
    case HostEventKind::kLocalAddressesChanged:
    case HostEventKind::kReachabilityChanged:
      break;
  }
}

void PubsubService::openOutbound(const PeerId& peer, std::vector<std::string> protocols) {
  if (stopped_ || protocols.empty() || peer == host_->peerId()) return;
  auto& slot = links_[peer];
  if (!slot) slot = std::make_shared<PeerLink>(host_->executor(), peer);
  if (slot->opening || slot->outbound || slot->closed) return;
  slot->opening = true;
  spawnDetached(host_->executor(), openOutboundTask(shared_from_this(), slot, std::move(protocols)),
                host_->config().log, "pubsub stream");
}

Task<void> PubsubService::openOutboundTask(std::shared_ptr<PubsubService> self,
                                           std::shared_ptr<PeerLink> link,
                                           std::vector<std::string> protocols) {
  if (self->stopped_) co_return;
  auto opened = co_await self->host_->newStream(link->peer, protocols);
  link->opening = false;
  if (self->stopped_ || link->closed) {
    if (opened) opened->stream->reset();
    co_return;
  }
  if (!opened) {
    link->refused = true;
    ++self->stats_.streamsRefused;
    self->log(LogLevel::kDebug,
              "no pubsub stream to " + link->peer.toBase58() + ": " + opened.message());
    // Tried again later while the peer stays connected and lists pubsub: on
    // a saturated machine a negotiation times out now and then, and without
    // our stream the peer would hear nothing from us for as long as the
    // connection lasts.
    if (self->host_->isConnected(link->peer)) {
      self->streamLostAt_[link->peer] = std::chrono::steady_clock::now();
    }
    co_return;
  }
  link->refused = false;
  const auto protocol = protocolFromId(opened->protocol);
  if (!protocol) {
    opened->stream->reset();
    co_return;
  }
  link->outbound = opened->stream;
  self->router_.addPeer(link->peer, *protocol, opened->connection.direction == Direction::kOutbound,
                        Clock::now());
  self->flush();
  co_await writeTask(self, link);
}

Task<void> PubsubService::writeTask(std::shared_ptr<PubsubService> self,
                                    std::shared_ptr<PeerLink> link) {
  // This task serves one stream: a stall cut replaces it with a fresh one,
  // which gets a task of its own.
  const StreamPtr stream = link->outbound;
  while (!link->closed && link->outbound == stream) {
    if (link->queue.empty()) {
      co_await link->wake.wait();
      continue;
    }
    // Every frame waiting goes out in one write (up to kWriteBatchBytes):
    // one muxer frame, one sealed frame and one system call for the lot,
    // which under load is what a busy peer costs.
    self->dropStaleMessages(*link);
    Bytes batch;
    std::uint64_t frames = 0;
    while (!link->queue.empty()) {
      PeerLink::Frame& next = link->queue.front();
      if (!batch.empty() && batch.size() + next.bytes.size() > kWriteBatchBytes) break;
      link->queuedBytes -= next.bytes.size();
      if (self->takeFromQueue(*link, next.messageId)) {
        if (batch.empty()) {
          batch = std::move(next.bytes);
        } else {
          batch.insert(batch.end(), next.bytes.begin(), next.bytes.end());
        }
        ++frames;
      }
      link->queue.pop_front();
    }
    // A queue that ran dry ends a burst of drops: the next one is logged.
    if (link->queue.empty()) link->overflowLogged = link->staleLogged = false;
    if (batch.empty()) continue;
    link->writing = true;
    auto written = co_await stream->write(batch);
    if (link->closed || link->outbound != stream) co_return;
    link->writing = false;
    link->lastProgress = std::chrono::steady_clock::now();
    self->noteProgress();
    if (!written) {
      self->log(LogLevel::kDebug,
                "pubsub stream to " + link->peer.toBase58() + " failed: " + written.message());
      self->dropLink(link->peer, link);
      self->router_.removePeer(link->peer);
      co_return;
    }
    self->stats_.framesSent += frames;
  }
}

Task<void> PubsubService::serveInbound(std::weak_ptr<PubsubService> weak, ProtocolStream stream) {
  auto self = weak.lock();
  if (!self || self->stopped_) {
    stream.stream->reset();
    co_return;
  }
  const PeerId peer = stream.connection.remotePeer;
  auto& slot = self->links_[peer];
  if (!slot) slot = std::make_shared<PeerLink>(self->host_->executor(), peer);
  auto link = slot;
  // One stream from each peer is read; a newer one replaces the older.
  if (link->inbound) link->inbound->reset();
  link->inbound = stream.stream;
  if (!link->outbound && !link->opening && !link->refused) {
    auto known = self->host_->peerStore().protocols(peer);
    self->openOutbound(peer,
                       preferredProtocols(listsPubsub(known) ? known : std::vector<std::string>{}));
  }

  BufferedReader reader(*stream.stream);
  while (true) {
    auto frame = co_await readRpcFrame(reader, self->router_.config().maxRpcSize);
    if (self->stopped_ || link->closed || link->inbound != stream.stream) break;
    link->lastHeard = std::chrono::steady_clock::now();
    if (!frame) {
      stream.stream->reset();
      break;
    }
    if (frame->kind == FrameRead::Kind::kEnd) {
      (void)co_await stream.stream->closeWrite();
      break;
    }
    auto rpc =
        frame->kind == FrameRead::Kind::kMessage
            ? decodeRpc(frame->payload)
            : Result<Rpc>(makeError("frame length malformed or over " +
                                    std::to_string(self->router_.config().maxRpcSize) + " bytes"));
    if (!rpc) {
      ++self->stats_.badStreams;
      self->log(LogLevel::kWarning,
                "resetting stream from " + peer.toBase58() + ": " + rpc.message());
      stream.stream->reset();
      break;
    }
    self->notePeerHas(*link, *rpc);
    self->router_.handleRpc(peer, *rpc, Clock::now());
    self->reportRejections();
    self->scheduleFlush();
  }
  if (link->inbound == stream.stream) link->inbound = nullptr;
}

Task<void> PubsubService::heartbeatTask(std::shared_ptr<PubsubService> self) {
  if (self->stopped_) co_return;
  asio::steady_timer timer(self->host_->executor());
  self->heartbeatTimer_ = &timer;
  std::chrono::milliseconds delay = self->router_.config().heartbeatInitialDelay;
  while (!self->stopped_) {
    timer.expires_after(delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (self->stopped_) break;
    if (self->host_->isClosed()) {
      self->stop();
      break;
    }
    self->router_.heartbeat(Clock::now());
    self->flush();
    // Also for peers whose write waits: what queues behind it ages too.
    for (auto& [peer, link] : self->links_) self->dropStaleMessages(*link);
    self->cutStalledPeers();
    self->reportDroppedDeliveries();
    delay = self->router_.config().heartbeatInterval;
  }
  if (self->heartbeatTimer_ == &timer) self->heartbeatTimer_ = nullptr;
}

void PubsubService::reportRejections() {
  for (const auto& rejection : router_.takeRejections()) {
    if (!reported_[rejection.peer].insert(rejection.offence).second) continue;
    log(LogLevel::kWarning, "ignoring input from " + rejection.peer.toBase58() + ": " +
                                std::string(describe(rejection.offence)) + " (" + rejection.detail +
                                "); more of the kind go unlogged");
  }
}

void PubsubService::reportDroppedDeliveries() {
  const std::uint64_t dropped = router_.stats().droppedDeliveries;
  if (dropped != reportedDrops_) {
    log(LogLevel::kWarning, "dropped " + std::to_string(dropped - reportedDrops_) +
                                " messages for local subscriptions whose queues were full");
    reportedDrops_ = dropped;
  }
  const std::uint64_t unsent = router_.stats().unsentDropped;
  if (unsent != reportedUnsent_) {
    log(LogLevel::kWarning,
        "dropped " + std::to_string(unsent - reportedUnsent_) +
            " of our messages that no peer could take (no peer of their topic within " +
            std::to_string(router_.config().seenTtl.count()) + " s, or too many waited)");
    reportedUnsent_ = unsent;
  }
}

void PubsubService::dropLink(const PeerId& peer, const std::shared_ptr<PeerLink>& link) {
  link->closed = true;
  if (link->outbound && !link->ended) link->outbound->reset();
  if (link->inbound) link->inbound->reset();
  link->queue.clear();
  link->queuedBytes = 0;
  link->wake.notifyAll();
  noteProgress();
  if (auto found = links_.find(peer); found != links_.end() && found->second == link) {
    links_.erase(found);
  }
}

void PubsubService::cutOutbound(PeerLink& link) {
  if (link.outbound && !link.ended) link.outbound->reset();
  link.outbound = nullptr;
  link.writing = false;
  link.ended = false;
  link.queue.clear();
  link.queuedMessages.clear();
  link.queuedBytes = 0;
  link.wake.notifyAll();
  noteProgress();
}

bool PubsubService::sending() const {
  return std::any_of(links_.begin(), links_.end(), [](const auto& entry) {
    const PeerLink& link = *entry.second;
    return link.outbound && !link.closed && (link.writing || !link.queue.empty());
  });
}

Task<void> PubsubService::drainAndStop(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  if (stopped_) co_return;
  flush();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  AsyncSignal progress(host_->executor());
  progress_ = &progress;
  while (sending() && !host_->isClosed()) {
    const bool woken = co_await progress.waitUntil(deadline);
    if (!woken) break;
  }
  progress_ = nullptr;
  // A clean end after the last frame: the peer reads everything before it.
  // All streams end at once, so closing costs one round trip, not one per
  // peer. Streams still busy at the deadline are reset by stop() instead.
  auto ending = std::make_shared<EndingStreams>(host_->executor());
  for (const auto& [peer, link] : links_) {
    if (link->outbound && !link->closed && !link->writing && link->queue.empty()) {
      ++ending->left;
      spawnDetached(host_->executor(), endStream(self, link, ending), host_->config().log,
                    "pubsub stream end");
    }
  }
  while (ending->left > 0 && !host_->isClosed()) {
    if (!co_await ending->changed.waitUntil(deadline)) break;
  }
  stop();
}

Task<void> PubsubService::endStream(std::shared_ptr<PubsubService> self,
                                    std::shared_ptr<PeerLink> link,
                                    std::shared_ptr<EndingStreams> ending) {
  StreamPtr stream = link->outbound;
  auto ended = co_await stream->closeWrite();
  if (ended && link->outbound == stream) link->ended = true;
  // The peer ends its side once it has read our last frame (it never writes
  // on our stream). Waiting for that keeps a host closed right after us from
  // cutting off what is still on its way. stop() resets what is left.
  while (ended && !self->stopped_ && !self->host_->isClosed()) {
    std::array<std::uint8_t, 64> ignored{};
    auto read = co_await stream->readSome(ignored);
    if (!read || *read == 0) break;
  }
  --ending->left;
  ending->changed.notifyAll();
}

void PubsubService::scheduleFlush() {
  if (stopped_ || flushScheduled_) return;
  flushScheduled_ = true;
  asio::post(host_->executor(), [self = shared_from_this()] {
    self->flushScheduled_ = false;
    if (!self->stopped_) self->flush();
  });
}

void PubsubService::flush() {
  const std::size_t limit = router_.config().maxRpcSize;
  for (auto& out : router_.takeOutgoing()) {
    auto found = links_.find(out.peer);
    if (found == links_.end() || !found->second->outbound || found->second->closed ||
        found->second->ended) {
      continue;
    }
    PeerLink& link = *found->second;
    const auto now = std::chrono::steady_clock::now();
    if (link.queue.empty() && !link.writing) link.lastProgress = now;
    // State first (subscriptions, control), then each message in a frame of
    // its own: only those may be dropped, for having waited too long or
    // because the peer turned out to have the message already.
    std::vector<Message> messages = std::move(out.rpc.messages);
    out.rpc.messages.clear();
    if (!out.rpc.empty()) {
      for (auto& frame : encodeFrames(out.rpc, limit)) enqueue(link, frameRpc(frame), {}, now);
    }
    for (auto& message : messages) {
      const std::string id = toString(messageId(message));
      for (auto& frame : encodeFrames(Rpc{{}, {std::move(message)}, {}}, limit)) {
        enqueue(link, frameRpc(frame), id, now);
      }
    }
    link.wake.notifyAll();
  }
}

void PubsubService::enqueue(PeerLink& link, Bytes framed, const std::string& messageId,
                            std::chrono::steady_clock::time_point now) {
  if (link.queuedBytes + framed.size() > kMaxQueuedBytes) {
    ++stats_.framesDropped;
    if (!link.overflowLogged) {
      link.overflowLogged = true;
      log(LogLevel::kWarning, "dropping messages for " + link.peer.toBase58() + ": " +
                                  std::to_string(link.queuedBytes) +
                                  " bytes already wait for it (one line a burst)");
    }
    return;
  }
  link.queuedBytes += framed.size();
  if (!messageId.empty()) link.queuedMessages.try_emplace(messageId, true);
  link.queue.push_back({std::move(framed), now, messageId});
}

bool PubsubService::takeFromQueue(PeerLink& link, const std::string& messageId) {
  if (messageId.empty()) return true;
  auto entry = link.queuedMessages.find(messageId);
  if (entry == link.queuedMessages.end()) return true;  // queued twice; the first went
  const bool wanted = entry->second;
  link.queuedMessages.erase(entry);
  return wanted;
}

void PubsubService::notePeerHas(PeerLink& link, const Rpc& rpc) {
  if (link.queuedMessages.empty()) return;
  auto has = [&](ByteView id) {
    auto entry = link.queuedMessages.find(asKey(id));
    if (entry == link.queuedMessages.end() || !entry->second) return;
    entry->second = false;
    ++stats_.framesUnneeded;
  };
  for (const auto& message : rpc.messages) has(messageId(message));
  for (const auto& ihave : rpc.control.ihave) {
    for (const auto& id : ihave.messageIds) has(id);
  }
}

void PubsubService::dropStaleMessages(PeerLink& link) {
  const auto oldest = std::chrono::steady_clock::now() - kMaxMessageWait;
  // Frames are queued in time order, so the stale ones are a prefix: the
  // writer, which looks before every batch, walks no more than that.
  const auto fresh =
      std::find_if(link.queue.begin(), link.queue.end(),
                   [&](const PeerLink::Frame& frame) { return frame.queued > oldest; });
  std::size_t dropped = 0;
  const auto kept = std::remove_if(link.queue.begin(), fresh, [&](const PeerLink::Frame& frame) {
    if (frame.messageId.empty()) return false;
    link.queuedBytes -= frame.bytes.size();
    link.queuedMessages.erase(frame.messageId);
    ++dropped;
    return true;
  });
  link.queue.erase(kept, fresh);
  if (dropped == 0) return;
  stats_.framesExpired += dropped;
  if (!link.staleLogged) {
    link.staleLogged = true;
    log(LogLevel::kWarning, "dropping messages for " + link.peer.toBase58() + " that waited over " +
                                std::to_string(kMaxMessageWait.count()) +
                                " s for it (one line a burst)");
  }
}

void PubsubService::cutStalledPeers() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<PeerId, std::shared_ptr<PeerLink>>> stalled;
  for (const auto& [peer, link] : links_) {
    const bool waiting = link->outbound && !link->closed && (link->writing || !link->queue.empty());
    // A peer that still sends is alive: on a machine short of CPU its reads
    // lag (a muxer grants window only per half window read), and a cut
    // would drop what waits for it. What it may hold stays kMaxQueuedBytes.
    const bool silent = now - link->lastHeard > kStallLimit;
    if (waiting && silent && now - link->lastProgress > kStallLimit) {
      stalled.emplace_back(peer, link);
    }
  }
  for (auto& [peer, link] : stalled) {
    ++stats_.stalledPeers;
    log(LogLevel::kWarning, "resetting our stream to " + peer.toBase58() +
                                ": it took nothing for " + std::to_string(kStallLimit.count()) +
                                " s while " + std::to_string(link->queuedBytes) + " bytes waited");
    // Only our stream goes: the peer's own stream to us still carries its
    // subscriptions and messages, and it is what tells us its topics when
    // our fresh stream opens.
    cutOutbound(*link);
    router_.suspendPeer(peer);
    streamLostAt_[peer] = now;
  }
  reopenStreams(now);
}

void PubsubService::reopenStreams(std::chrono::steady_clock::time_point now) {
  // A peer cut for not reading gets a fresh stream (and an empty queue) once
  // it has had kStallLimit to catch up, and one whose stream could not be
  // opened is tried again after as long; without it, it would hear nothing
  // more for as long as its connection lasts.
  for (auto it = streamLostAt_.begin(); it != streamLostAt_.end();) {
    if (now - it->second < kStallLimit) {
      ++it;
      continue;
    }
    const PeerId peer = it->first;
    it = streamLostAt_.erase(it);
    if (!host_->isConnected(peer)) continue;
    auto protocols = host_->peerStore().protocols(peer);
    if (listsPubsub(protocols)) openOutbound(peer, preferredProtocols(protocols));
  }
}

Result<std::unique_ptr<Subscription>> PubsubService::subscribe(const std::string& topic) {
  if (stopped_) return makeError("pubsub is stopped");
  auto inbox = std::make_shared<LocalInbox>(host_->executor(), router_.config().subscriptionQueue,
                                            router_.config().subscriptionQueueBytes);
  auto id = subscribe(topic, inbox);
  if (!id) return id.error();
  std::weak_ptr<PubsubService> weak = weak_from_this();
  return std::make_unique<Subscription>(inbox, [weak, subscription = *id] {
    if (auto self = weak.lock()) self->unsubscribe(subscription);
  });
}

Result<Router::SubscriptionId> PubsubService::subscribe(const std::string& topic,
                                                        std::shared_ptr<MessageSink> sink) {
  if (stopped_) return makeError("pubsub is stopped");
  auto id = router_.subscribe(topic, sink, Clock::now());
  if (!id) return id.error();
  std::erase_if(sinks_, [](const auto& weak) { return weak.expired(); });
  sinks_.push_back(sink);
  flush();
  return id;
}

void PubsubService::unsubscribe(Router::SubscriptionId subscription) {
  if (stopped_) return;
  router_.unsubscribe(subscription, Clock::now());
  flush();
}

Result<Bytes> PubsubService::publish(const std::string& topic, Bytes data, bool send) {
  if (stopped_) return makeError("pubsub is stopped");
  auto id = router_.publish(topic, std::move(data), Clock::now());
  if (send) flush();
  return id;
}

void PubsubService::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!host_->isClosed()) {
    for (auto id : kProtocolIds) host_->removeStreamHandler(std::string(id));
    host_->unsubscribe(hostSubscription_);
  }
  auto links = std::exchange(links_, {});
  for (auto& [peer, link] : links) dropLink(peer, link);
  for (auto& weak : sinks_) {
    if (auto sink = weak.lock()) sink->close();
  }
  sinks_.clear();
  if (heartbeatTimer_ != nullptr) heartbeatTimer_->cancel();
  // Nothing touches the host once stopped; letting go of it here means a
  // host closed before us is not kept alive past its I/O context.
  host_.reset();
}

std::vector<PeerId> PubsubService::writablePeers() const {
  std::vector<PeerId> peers;
  for (const auto& [peer, link] : links_) {
    if (link->outbound && !link->closed) peers.push_back(peer);
  }
  return peers;
}

}  // namespace p2p::pubsub
