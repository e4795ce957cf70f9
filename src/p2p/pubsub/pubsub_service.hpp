// The pubsub router on a host: serves "/meshsub/1.1.0", "/meshsub/1.0.0"
// and "/floodsub/1.0.0", keeps a PeerLink to every peer whose identify lists
// one of them (our stream speaks the best the peer has), hands the RPCs read
// to the router and the router's RPCs to the links, and runs the heartbeat.
// Everything happens on the host's I/O thread; application threads use
// PubsubFacade.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/pubsub/link_config.hpp"
#include "p2p/pubsub/peer_link.hpp"
#include "p2p/pubsub/router.hpp"
#include "p2p/pubsub/subscription.hpp"

namespace p2p::pubsub {

struct ServiceStats {
  std::uint64_t rpcsReceived = 0;  // RPC frames read from peers' streams
  std::uint64_t framesSent = 0;    // RPC frames written to peers
  std::uint64_t writes = 0;        // writes on our streams (each carries a batch of frames)
  std::uint64_t framesDropped = 0;  // a peer's send queue was full
  std::uint64_t framesExpired = 0;  // messages that waited over LinkConfig::maxMessageWait
  // Messages not sent to a peer that, while they waited for it, sent them
  // to us or listed them in an IHAVE: it has them already.
  std::uint64_t framesUnneeded = 0;
  std::uint64_t stalledPeers = 0;    // our streams reset after LinkConfig::stallLimit without progress
  std::uint64_t streamsRefused = 0;  // our streams that could not be opened (tried again)
  std::uint64_t badStreams = 0;      // cut for a bad frame length or an undecodable RPC
};

class PubsubService : public LinkOwner, public std::enable_shared_from_this<PubsubService> {
 public:
  // Registers the protocols, follows the host's peer events, starts the
  // heartbeat. Call on the I/O thread.
  static Result<std::shared_ptr<PubsubService>> start(std::shared_ptr<Host> host,
                                                      RouterConfig config = {},
                                                      LinkConfig links = {});
  PubsubService(std::shared_ptr<Host> host, RouterConfig config, LinkConfig links,
                std::uint64_t seqnoStart, std::uint64_t seed);
  PubsubService(const PubsubService&) = delete;
  PubsubService& operator=(const PubsubService&) = delete;

  Result<std::unique_ptr<Subscription>> subscribe(const std::string& topic);
  // For queues of other kinds (the facade's); the ID ends it.
  Result<Router::SubscriptionId> subscribe(const std::string& topic,
                                           std::shared_ptr<MessageSink> sink);
  void unsubscribe(Router::SubscriptionId subscription);
  // Returns the message ID. With `flushNow` false the RPCs wait for the next
  // flush() (or any later call that flushes), so a batch leaves as one frame
  // per peer.
  Result<Bytes> publish(const std::string& topic, Bytes data, bool flushNow = true);
  // Queues what the router has for each peer on that peer's link.
  void flush();

  // Sends what is queued for every peer (within `limit`), ends our streams
  // to them cleanly so the last messages are read before the end, then
  // stops. Closing pubsub this way loses nothing a peer could still take.
  Task<void> drainAndStop(std::chrono::milliseconds limit);

  // Leaves the host: handlers and streams go, subscriptions end, and the
  // host is let go of. What is still queued is dropped. Also done by itself
  // (at the next heartbeat) once the host is closed. Idempotent.
  void stop();
  // May be read from any thread.
  bool isStopped() const { return stopped_.load(); }

  const Router& router() const { return router_; }
  const ServiceStats& stats() const { return stats_; }
  const LinkConfig& linkConfig() const { return linkConfig_; }
  // Peers we have a stream to (those we can send to).
  std::vector<PeerId> writablePeers() const;
  // Into the host's log, marked as ours.
  void log(LogLevel level, const std::string& text) const;

 private:
  // LinkOwner
  bool linksStopped() const override { return stopped_; }
  bool hostClosed() const override { return host_->isClosed(); }
  void outboundOpened(PeerLink& link, PeerProtocol protocol, bool weDialled) override;
  void outboundRefused(PeerLink& link, const std::string& why) override;
  Status frameReceived(PeerLink& link, ByteView rpc) override;
  void inboundBroken(PeerLink& link, const std::string& why) override;
  void messagesExpired(PeerLink& link, PeerSendQueue::Expired expired) override;
  void batchWritten(PeerLink& link, std::uint64_t frames) override;
  void writeFailed(PeerLink& link, const std::string& why) override;

  void attach();
  void onHostEvent(const HostEvent& event);
  void openOutbound(const PeerId& peer, std::vector<std::string> protocols);
  static Task<void> serveInbound(std::weak_ptr<PubsubService> weak, ProtocolStream stream);
  static Task<void> heartbeatTask(std::shared_ptr<PubsubService> self);
  std::shared_ptr<PeerLink> linkTo(const PeerId& peer);
  void dropLink(PeerLink& link);
  // Streams being ended cleanly by drainAndStop().
  struct EndingStreams {
    explicit EndingStreams(const boost::asio::any_io_executor& executor) : changed(executor) {}
    std::size_t left = 0;
    AsyncSignal changed;
  };
  static Task<void> endStream(std::shared_ptr<PubsubService> self, std::shared_ptr<PeerLink> link,
                              std::shared_ptr<EndingStreams> ending);
  // Flushes once the RPCs read in this turn of the I/O thread are handled,
  // and no sooner than LinkConfig::flushInterval after the last such flush:
  // a burst from many peers leaves as one write per peer instead of one per
  // RPC read.
  void scheduleFlush();
  static Task<void> flushLater(std::shared_ptr<PubsubService> self);
  void runScheduledFlush();
  // Logs what the router refused of a peer: once per kind of offence while
  // the peer stays connected, so a flood of bad input gives one line.
  void reportRejections();
  // One line a heartbeat while local subscriptions refuse messages, and one
  // while our own messages find no peer.
  void reportDroppedDeliveries();
  // Resets our streams to stalled peers (their streams to us stay);
  // reopenStreams gives them fresh ones later.
  void cutStalledPeers();
  void reopenStreams(Time now);
  bool sending() const;

  std::shared_ptr<Host> host_;
  Router router_;
  LinkConfig linkConfig_;
  std::atomic<bool> stopped_{false};
  std::uint64_t hostSubscription_ = 0;
  std::map<PeerId, std::shared_ptr<PeerLink>> links_;
  std::vector<std::weak_ptr<MessageSink>> sinks_;  // closed when we stop
  std::map<PeerId, std::set<Offence>> reported_;   // per connected peer
  std::uint64_t reportedDrops_ = 0;   // droppedDeliveries already logged
  std::uint64_t reportedUnsent_ = 0;  // unsentDropped already logged
  // Peers whose stream from us was cut for not reading, or could not be
  // opened, and when: they get a fresh one LinkConfig::streamRetry later.
  std::map<PeerId, Time> streamLostAt_;
  bool flushScheduled_ = false;
  Time lastScheduledFlush_{};
  boost::asio::steady_timer* heartbeatTimer_ = nullptr;  // while the heartbeat waits
  boost::asio::steady_timer* flushTimer_ = nullptr;      // while a scheduled flush waits
  // While draining: woken when a frame was written or a link dropped. Lives
  // in the draining coroutine, like the heartbeat's timer, so no I/O object
  // of ours outlives the I/O context.
  AsyncSignal* progress_ = nullptr;
  void noteProgress() {
    if (progress_ != nullptr) progress_->notifyAll();
  }
  ServiceStats stats_;
};

}  // namespace p2p::pubsub
