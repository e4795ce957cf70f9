/*
 * Joins the gossip router to the host's streams and events. Frames read by a PeerLink enter
 * through frameReceived(), which decodes them and hands them to the router; what the router wants
 * sent gathers there until flush() moves it onto the links' send queues. Replies to peers are
 * flushed in batches by scheduleFlush(), local calls flush at once, and the heartbeat also expires
 * old messages and replaces stalled streams. Host callbacks hold weak pointers to the service
 * while its running coroutines hold strong ones. stop() sets stopped_ before it takes anything
 * apart and lets go of host_ last, so code resumed later has to check stopped_ before using host_.
 */
#include "p2p/pubsub/pubsub_service.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

#include "p2p/common/spawn.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProtocolIds[] = {kGossipsubV11Id, kGossipsubV10Id, kFloodsubId};

// Guards calls to preferredProtocols(), which reads an empty list as "offer everything": without
// this check a peer with no known protocols would be sent a stream.
bool listsPubsub(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(),
                     [](const std::string& id) { return protocolFromId(id).has_value(); });
}

// The first sequence number. Taken from the wall clock, it puts a restarted node above the numbers
// it used before, as long as the clock has not gone back and it published less than one message
// per nanosecond.
std::uint64_t nanosecondsSinceEpoch() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

Result<std::shared_ptr<PubsubService>> PubsubService::start(std::shared_ptr<Host> host,
                                                            RouterConfig config, LinkConfig links) {
  if (!host || host->isClosed()) return makeError("pubsub needs an open host");
  std::random_device entropy;
  // Each draw gives 32 bits: the first fills the upper half of the seed, the second the lower.
  const std::uint64_t seed = std::uint64_t{entropy()} << 32 | entropy();
  auto service =
      std::make_shared<PubsubService>(std::move(host), config, links, nanosecondsSinceEpoch(), seed);
  // attach() calls weak_from_this() and shared_from_this(), which need an owning shared_ptr, so it
  // cannot run in the constructor.
  service->attach();
  return service;
}

// Takes host_ over first, and router_ asks the member for the identity: the parameter has been
// moved from by then.
PubsubService::PubsubService(std::shared_ptr<Host> host, RouterConfig config, LinkConfig links,
                             std::uint64_t seqnoStart, std::uint64_t seed)
    : host_(std::move(host)),
      router_(config, host_->identity(), seqnoStart, seed),
      linkConfig_(links) {}

void PubsubService::log(LogLevel level, const std::string& text) const {
  host_->log(level, "pubsub: " + text);
}

// The host keeps these callbacks and we keep the host, so strong pointers in them would form a
// cycle that is never freed. A peer found both by an event and by the scan does no harm, as
// openOutbound() ignores a link that is already opening.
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
  // The heartbeat owns a strong pointer, so the service lives until the loop ends, even when its
  // users have dropped theirs.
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
      // Both records belong to the connection that ended. A peer that comes back is logged afresh,
      // and no retry is left over from its earlier stream.
      reported_.erase(event.peer);
      streamLostAt_.erase(event.peer);
      if (auto found = links_.find(event.peer); found != links_.end()) {
        dropLink(*found->second);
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

// One link serves both directions, so whichever stream comes first creates it and the other finds
// it here.
std::shared_ptr<PeerLink> PubsubService::linkTo(const PeerId& peer) {
  auto& slot = links_[peer];
  if (!slot) slot = std::make_shared<PeerLink>(host_->executor(), peer, linkConfig_);
  return slot;
}

// Does nothing unless the link has no stream from us or the last attempt was refused, so repeated
// identify events open no second stream. An empty protocol list means the peer shares none with
// us.
void PubsubService::openOutbound(const PeerId& peer, std::vector<std::string> protocols) {
  if (stopped_ || protocols.empty() || peer == host_->peerId()) return;
  auto link = linkTo(peer);
  if (link->outbound() != PeerLink::Outbound::kNone &&
      link->outbound() != PeerLink::Outbound::kRefused) {
    return;
  }
  // Marked before the coroutine gets to run: another event in between would still see kNone and
  // open a second stream.
  link->markOpening();
  spawnDetached(host_->executor(),
                PeerLink::openAndWrite(link, shared_from_this(),
                                       host_->newStream(peer, std::move(protocols))),
                host_->config().log, "pubsub stream");
}

void PubsubService::outboundOpened(PeerLink& link, PeerProtocol protocol, bool weDialled) {
  // addPeer() queues our subscriptions for the new peer, and the flush makes them the first thing
  // it gets.
  router_.addPeer(link.peer(), protocol, weDialled, Clock::now());
  flush();
}

void PubsubService::outboundRefused(PeerLink& link, const std::string& why) {
  ++stats_.streamsRefused;
  log(LogLevel::kDebug, "no pubsub stream to " + link.peer().toBase58() + ": " + why);
  // Tried again later while the peer stays connected and lists pubsub: on a
  // saturated machine a negotiation times out now and then.
  if (host_->isConnected(link.peer())) streamLostAt_[link.peer()] = Clock::now();
}

void PubsubService::batchWritten(PeerLink&, std::uint64_t frames) {
  // Wakes drainAndStop(), which then looks again whether any link is still sending.
  noteProgress();
  stats_.framesSent += frames;
  ++stats_.writes;
}

void PubsubService::writeFailed(PeerLink& link, const std::string& why) {
  log(LogLevel::kDebug, "pubsub stream to " + link.peer().toBase58() + " failed: " + why);
  // Copied because dropLink() may release the last reference to the link, and the ID inside it
  // would go too.
  const PeerId peer = link.peer();
  dropLink(link);
  router_.removePeer(peer);
}

// Holds only a weak pointer until the stream is served. From then on the strong one moves into
// readInbound(), so the service outlasts the reading.
Task<void> PubsubService::serveInbound(std::weak_ptr<PubsubService> weak, ProtocolStream stream) {
  auto self = weak.lock();
  if (!self || self->stopped_) {
    stream.stream->reset();
    co_return;
  }
  const PeerId peer = stream.connection.remotePeer;
  auto link = self->linkTo(peer);
  link->acceptInbound(stream.stream);
  // A peer that opened its stream first gets ours now, unless we tried
  // and failed (retried later).
  if (link->outbound() == PeerLink::Outbound::kNone) {
    auto known = self->host_->peerStore().protocols(peer);
    // A peer not yet identified, or not listing pubsub, gives an empty list here, and
    // preferredProtocols() turns that into all three IDs: its own stream shows that it speaks one
    // of them. A peer known to list just kFloodsubId is offered that alone.
    self->openOutbound(peer,
                       preferredProtocols(listsPubsub(known) ? known : std::vector<std::string>{}));
  }
  // Read beforehand, since arguments are evaluated in no fixed order and self may already be moved
  // from inside the call.
  const std::size_t maxRpcSize = self->router_.config().maxRpcSize;
  co_await PeerLink::readInbound(std::move(link), std::move(self), std::move(stream.stream),
                                 maxRpcSize);
}

// Runs once per frame. A decoding error goes back to the caller and the RPC never reaches
// handleRpc(). Replies are not written here but left to scheduleFlush().
Status PubsubService::frameReceived(PeerLink& link, ByteView bytes) {
  ++stats_.rpcsReceived;
  const Time now = Clock::now();
  // A copy of a message already seen is counted and left undecoded: in a
  // mesh most copies are such duplicates. The peer has it either way.
  auto rpc = decodeRpc(bytes, [&](ByteView id) {
    // Copies meant for this peer can wait in two places: the link's queue, handled here, and the
    // router's pending RPC, which knownCopy() clears.
    stats_.framesUnneeded += link.queue().notePeerHas(id);
    return !router_.knownCopy(id, link.peer(), now);
  });
  if (!rpc) return rpc.error();
  for (const auto& ihave : rpc->control.ihave) {
    // An IHAVE proves possession as a copy does. This has to come before handleRpc(), which takes
    // the RPC over.
    for (ByteView id : ihave.messageIds) stats_.framesUnneeded += link.queue().notePeerHas(id);
  }
  router_.handleRpc(link.peer(), std::move(*rpc), now);
  reportRejections();
  scheduleFlush();
  return {};
}

void PubsubService::inboundBroken(PeerLink& link, const std::string& why) {
  ++stats_.badStreams;
  log(LogLevel::kWarning, "resetting stream from " + link.peer().toBase58() + ": " + why);
}

Task<void> PubsubService::heartbeatTask(std::shared_ptr<PubsubService> self) {
  // The coroutine starts in a later turn, so stop() may already have released the host that the
  // next line needs.
  if (self->stopped_) co_return;
  asio::steady_timer timer(self->host_->executor());
  // Points at a local of this coroutine, so that stop() can cut the wait short. It is cleared at
  // the end, before the timer is destroyed.
  self->heartbeatTimer_ = &timer;
  std::chrono::milliseconds delay = self->router_.config().heartbeatInitialDelay;
  while (!self->stopped_) {
    timer.expires_after(delay);
    // Expiry and cancelling are treated alike: the check of stopped_ after the wait tells them
    // apart.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (self->stopped_) break;
    if (self->host_->isClosed()) {
      self->stop();
      break;
    }
    // The flush directly after moves what the heartbeat produced onto the links, so expiry and the
    // stall check below see the queues as they now stand.
    self->router_.heartbeat(Clock::now());
    self->flush();
    // Also for peers whose write waits: what queues behind it ages too.
    for (auto& [peer, link] : self->links_) {
      const auto expired = link->queue().dropExpired(Clock::now());
      if (expired.dropped > 0) self->messagesExpired(*link, expired);
    }
    self->cutStalledPeers();
    self->reportDroppedDeliveries();
    delay = self->router_.config().heartbeatInterval;
  }
  if (self->heartbeatTimer_ == &timer) self->heartbeatTimer_ = nullptr;
}

void PubsubService::reportRejections() {
  for (const auto& rejection : router_.takeRejections()) {
    // insert() reports false for an offence already logged. A thousand invalid messages from one
    // peer give one line, and its first kTooManyTopics gives a second.
    if (!reported_[rejection.peer].insert(rejection.offence).second) continue;
    log(LogLevel::kWarning, "ignoring input from " + rejection.peer.toBase58() + ": " +
                                std::string(describe(rejection.offence)) + " (" + rejection.detail +
                                "); more of the kind go unlogged");
  }
}

void PubsubService::reportDroppedDeliveries() {
  // The router's counters only grow, so the difference from the last logged value is what is new:
  // 120 now against 100 logged reports 20, and an unchanged total logs nothing.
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

// The pointer comparison protects a newer link to the same peer from being erased in place of this
// one. Erasing comes last because it may destroy the link, so callers must not use the reference
// afterwards.
void PubsubService::dropLink(PeerLink& link) {
  link.close();
  noteProgress();
  if (auto found = links_.find(link.peer()); found != links_.end() && found->second.get() == &link) {
    links_.erase(found);
  }
}

bool PubsubService::sending() const {
  return std::any_of(links_.begin(), links_.end(), [](const auto& entry) {
    return entry.second->sending();
  });
}

// Two waits share one deadline: first for queued frames to be written, then for the streams to
// end. Whatever is unfinished at that point falls to stop().
Task<void> PubsubService::drainAndStop(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  if (stopped_) co_return;
  flush();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  AsyncSignal progress(host_->executor());
  // The signal lives in this coroutine, so progress_ must be reset before the function goes on and
  // the signal dies.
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
    if (link->takesFrames() && !link->queue().busy()) {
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
  co_await PeerLink::endOutbound(std::move(link), self);
  --ending->left;
  ending->changed.notifyAll();
}

// Gathers many requests into one flush through flushScheduled_. With an interval of 50 ms and the
// last scheduled flush at 1000, a call at 1020 waits until 1050, while one at 1100 is posted at
// once. Direct calls of flush() do not move that clock.
void PubsubService::scheduleFlush() {
  if (stopped_ || flushScheduled_) return;
  flushScheduled_ = true;
  if (Clock::now() - lastScheduledFlush_ < linkConfig_.flushInterval) {
    spawnDetached(host_->executor(), flushLater(shared_from_this()), host_->config().log,
                  "pubsub flush");
    return;
  }
  // Posted and not called, so handlers already queued on the executor run first and their replies
  // join the same batch.
  asio::post(host_->executor(), [self = shared_from_this()] { self->runScheduledFlush(); });
}

Task<void> PubsubService::flushLater(std::shared_ptr<PubsubService> self) {
  // The coroutine starts in a later turn: stop() may have come first and
  // let go of the host.
  if (self->stopped_) {
    self->flushScheduled_ = false;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  self->flushTimer_ = &timer;
  timer.expires_at(self->lastScheduledFlush_ + self->linkConfig_.flushInterval);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (self->flushTimer_ == &timer) self->flushTimer_ = nullptr;
  // Also reached when stop() cancels the timer; runScheduledFlush() then only resets the flag.
  self->runScheduledFlush();
}

void PubsubService::runScheduledFlush() {
  flushScheduled_ = false;
  lastScheduledFlush_ = Clock::now();
  if (!stopped_) flush();
}

void PubsubService::flush() {
  // Taking empties the router, so an RPC skipped below for lack of a link that takes frames is
  // gone, not kept for later. The loop walks its own vector and does not depend on links_ staying
  // unchanged.
  for (auto& out : router_.takeOutgoing()) {
    auto found = links_.find(out.peer);
    if (found == links_.end() || !found->second->takesFrames()) continue;
    PeerLink& link = *found->second;
    const auto pushed =
        link.queue().pushRpc(std::move(out), router_.config().maxRpcSize, Clock::now());
    stats_.framesDropped += pushed.dropped;
    if (pushed.firstDrop) {
      log(LogLevel::kWarning, "dropping messages for " + link.peer().toBase58() + ": " +
                                  std::to_string(pushed.bytesAtFirstDrop) +
                                  " bytes already wait for it (one line a burst)");
    }
    link.sendQueued(*this);
  }
}

void PubsubService::messagesExpired(PeerLink& link, PeerSendQueue::Expired expired) {
  stats_.framesExpired += expired.dropped;
  if (expired.firstTime) {
    log(LogLevel::kWarning, "dropping messages for " + link.peer().toBase58() +
                                " that waited over " + secondsText(linkConfig_.maxMessageWait) +
                                " s for it (one line a burst)");
  }
}

void PubsubService::cutStalledPeers() {
  const Time now = Clock::now();
  // Gathered first and held by shared_ptr, so the links stay valid while the second loop cuts
  // them.
  std::vector<std::shared_ptr<PeerLink>> stalled;
  for (const auto& [peer, link] : links_) {
    if (link->writable() && link->queue().stalled(now)) stalled.push_back(link);
  }
  for (auto& link : stalled) {
    ++stats_.stalledPeers;
    log(LogLevel::kWarning, "resetting our stream to " + link->peer().toBase58() +
                                ": it took nothing for " + secondsText(linkConfig_.stallLimit) +
                                " s while " + std::to_string(link->queue().bytes()) +
                                " bytes waited");
    // Only our stream goes: the peer's own stream to us still carries its
    // subscriptions and messages, and it is what tells us its topics when
    // our fresh stream opens.
    link->cutOutbound();
    noteProgress();
    router_.suspendPeer(link->peer());
    streamLostAt_[link->peer()] = now;
  }
  // Peers cut just now have waited for zero time, so with a positive streamRetry they are passed
  // over until a later heartbeat.
  reopenStreams(now);
}

void PubsubService::reopenStreams(Time now) {
  for (auto it = streamLostAt_.begin(); it != streamLostAt_.end();) {
    if (now - it->second < linkConfig_.streamRetry) {
      ++it;
      continue;
    }
    // Copied before erase() destroys the key. The entry goes before the attempt; if that is
    // refused too, outboundRefused() enters a new time and the retries continue.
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
  // The subscription may outlive the service, so its callback holds a weak pointer and does
  // nothing once the service is gone.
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
  // sinks_ holds weak pointers, because the router owns the sinks. Clearing dead ones at each
  // subscribe keeps the list from growing with every subscription ever made.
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

Result<Bytes> PubsubService::publish(const std::string& topic, Bytes data, bool flushNow) {
  if (stopped_) return makeError("pubsub is stopped");
  auto id = router_.publish(topic, std::move(data), Clock::now());
  // Without a flush the RPCs stay in the router until something else flushes, at the latest the
  // next heartbeat.
  if (flushNow) flush();
  return id;
}

// The order matters: stopped_ goes first so that callbacks and coroutines reached from here find
// it set, and the host goes last because the steps before still use it.
void PubsubService::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!host_->isClosed()) {
    for (auto id : kProtocolIds) host_->removeStreamHandler(std::string(id));
    host_->unsubscribe(hostSubscription_);
  }
  // dropLink() erases from links_, which would break a loop over that same map. With the links
  // moved out, its lookup finds nothing and the loop is undisturbed.
  auto links = std::exchange(links_, {});
  for (auto& [peer, link] : links) dropLink(*link);
  for (auto& weak : sinks_) {
    if (auto sink = weak.lock()) sink->close();
  }
  sinks_.clear();
  // Cancelling wakes the waiting coroutines, which see stopped_, finish and release their strong
  // pointers to us.
  if (heartbeatTimer_ != nullptr) heartbeatTimer_->cancel();
  if (flushTimer_ != nullptr) flushTimer_->cancel();
  // Nothing touches the host once stopped; letting go of it here means a
  // host closed before us is not kept alive past its I/O context.
  host_.reset();
}

std::vector<PeerId> PubsubService::writablePeers() const {
  std::vector<PeerId> peers;
  for (const auto& [peer, link] : links_) {
    if (link->writable()) peers.push_back(peer);
  }
  return peers;
}

}  // namespace p2p::pubsub
