// The pubsub router on a host: serves "/meshsub/1.1.0", "/meshsub/1.0.0"
// and "/floodsub/1.0.0", opens one stream of its own to every peer whose
// identify lists one of them (the best the peer has), reads RPCs from the
// streams peers open to us, and runs the heartbeat. Everything happens on the
// host's I/O thread; application threads use PubsubFacade.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/pubsub/router.hpp"
#include "p2p/pubsub/subscription.hpp"

namespace p2p::pubsub {

struct ServiceStats {
  std::uint64_t framesSent = 0;
  std::uint64_t framesDropped = 0;  // a peer's send queue was full
  std::uint64_t framesExpired = 0;  // messages that waited over kMaxMessageWait
  // Messages not sent to a peer that, while they waited for it, sent them
  // to us or listed them in an IHAVE: it has them already.
  std::uint64_t framesUnneeded = 0;
  std::uint64_t stalledPeers = 0;   // our streams reset after kStallLimit without progress
  std::uint64_t streamsRefused = 0;  // our streams that could not be opened (tried again)
  std::uint64_t badStreams = 0;     // cut for a bad frame length or an undecodable RPC
};

class PubsubService : public std::enable_shared_from_this<PubsubService> {
 public:
  // Bytes waiting for one peer. Sixteen messages of the largest size: an
  // honest peer takes a burst of that within moments. Beyond it, further
  // frames for that peer are dropped (one warning per stream), so a slow
  // peer gets gaps rather than making us hold more.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  // A peer that takes none of what waits for it, and sends us nothing, for
  // this long is gone or does not read at all: our stream to it is reset
  // (one warning) and its queue dropped; it gets a fresh stream later. A
  // frame of the largest size needs only 100 KiB/s to pass within it. A peer
  // that still sends is not cut however slowly it reads (a starved process
  // reads late, not never): kMaxQueuedBytes bounds what it holds.
  static constexpr std::chrono::seconds kStallLimit{10};
  // Messages that waited this long for one peer are dropped for it (one
  // warning a burst). Its other mesh peers carry them too; and a message
  // that reached a peer later than the time for which message IDs are
  // remembered (RouterConfig::seenTtl) would be new to it again, delivered
  // twice and sent round once more: on a saturated machine such echoes fed
  // the backlog that delayed them. Several hops of this wait still stay well
  // within that time.
  static constexpr std::chrono::seconds kMaxMessageWait{20};
  // Frames waiting for one peer leave in writes of up to this much.
  static constexpr std::size_t kWriteBatchBytes = 256 * 1024;

  // Registers the protocols, follows the host's peer events, starts the
  // heartbeat. Call on the I/O thread.
  static Result<std::shared_ptr<PubsubService>> start(std::shared_ptr<Host> host,
                                                      RouterConfig config = {});
  PubsubService(std::shared_ptr<Host> host, RouterConfig config, std::uint64_t seqnoStart,
                std::uint64_t seed);
  PubsubService(const PubsubService&) = delete;
  PubsubService& operator=(const PubsubService&) = delete;

  Result<std::unique_ptr<Subscription>> subscribe(const std::string& topic);
  // For queues of other kinds (the facade's); the ID ends it.
  Result<Router::SubscriptionId> subscribe(const std::string& topic,
                                           std::shared_ptr<MessageSink> sink);
  void unsubscribe(Router::SubscriptionId subscription);
  // Returns the message ID. With `send` false the RPCs wait for the next
  // send() (or any later call that sends), so a batch leaves as one frame
  // per peer.
  Result<Bytes> publish(const std::string& topic, Bytes data, bool send = true);
  void send() { flush(); }

  // Sends what is queued for every peer (within `limit`), ends our streams
  // to them cleanly so the last messages are read before the end, then
  // stops. Closing pubsub this way loses nothing a peer could still take.
  Task<void> drainAndStop(std::chrono::milliseconds limit);

  // Leaves the host: handlers and streams go, subscriptions end, and the
  // host is let go of. What is still queued is dropped. Also done by itself (at the next heartbeat)
  // once the host is closed. Idempotent.
  void stop();
  // May be read from any thread.
  bool isStopped() const { return stopped_.load(); }

  const Router& router() const { return router_; }
  const ServiceStats& stats() const { return stats_; }
  // Peers we have a stream to (those we can send to).
  std::vector<PeerId> writablePeers() const;
  // Into the host's log, marked as ours.
  void log(LogLevel level, const std::string& text) const;

 private:
  struct PeerLink;

  void attach();
  void onHostEvent(const HostEvent& event);
  void openOutbound(const PeerId& peer, std::vector<std::string> protocols);
  static Task<void> openOutboundTask(std::shared_ptr<PubsubService> self,
                                     std::shared_ptr<PeerLink> link,
                                     std::vector<std::string> protocols);
  static Task<void> writeTask(std::shared_ptr<PubsubService> self, std::shared_ptr<PeerLink> link);
  static Task<void> serveInbound(std::weak_ptr<PubsubService> weak, ProtocolStream stream);
  static Task<void> heartbeatTask(std::shared_ptr<PubsubService> self);
  void dropLink(const PeerId& peer, const std::shared_ptr<PeerLink>& link);
  // Resets our stream to the peer and drops what waited for it; the link,
  // and the peer's stream to us, stay.
  void cutOutbound(PeerLink& link);
  // Logs what the router refused of `peer`: once per kind of offence while
  // the peer stays connected, so a flood of bad input gives one line.
  // Streams being ended cleanly by drainAndStop().
  struct EndingStreams {
    explicit EndingStreams(const boost::asio::any_io_executor& executor) : changed(executor) {}
    std::size_t left = 0;
    AsyncSignal changed;
  };
  static Task<void> endStream(std::shared_ptr<PubsubService> self, std::shared_ptr<PeerLink> link,
                              std::shared_ptr<EndingStreams> ending);
  // Sends what the router collected once the RPCs read in this turn of the
  // I/O thread are handled: a burst from many peers leaves as one RPC per
  // peer instead of one per RPC read.
  void scheduleFlush();
  void reportRejections();
  // One line a heartbeat while local subscriptions refuse messages, and one
  // while our own messages find no peer.
  void reportDroppedDeliveries();
  // Resets our streams to peers that took nothing and said nothing for
  // kStallLimit (their streams to us stay); reopenStreams gives them fresh
  // ones later.
  void cutStalledPeers();
  void dropStaleMessages(PeerLink& link);
  // Queues one frame for the peer, within kMaxQueuedBytes; `messageId`
  // names the message of a frame that carries exactly one.
  void enqueue(PeerLink& link, Bytes framed, const std::string& messageId,
               std::chrono::steady_clock::time_point now);
  // Whether a frame leaving the queue is still to be written (`messageId`
  // as given to enqueue).
  bool takeFromQueue(PeerLink& link, const std::string& messageId);
  // What the peer's RPC shows it has needs not be sent to it any more.
  void notePeerHas(PeerLink& link, const Rpc& rpc);
  void reopenStreams(std::chrono::steady_clock::time_point now);
  void flush();
  bool sending() const;

  std::shared_ptr<Host> host_;
  Router router_;
  std::atomic<bool> stopped_{false};
  std::uint64_t hostSubscription_ = 0;
  std::map<PeerId, std::shared_ptr<PeerLink>> links_;
  std::vector<std::weak_ptr<MessageSink>> sinks_;        // closed when we stop
  std::map<PeerId, std::set<Offence>> reported_;         // per connected peer
  std::uint64_t reportedDrops_ = 0;   // droppedDeliveries already logged
  std::uint64_t reportedUnsent_ = 0;  // unsentDropped already logged
  // Peers whose stream from us was cut for not reading, or could not be
  // opened, and when: they get a fresh one kStallLimit later.
  std::map<PeerId, std::chrono::steady_clock::time_point> streamLostAt_;
  bool flushScheduled_ = false;
  boost::asio::steady_timer* heartbeatTimer_ = nullptr;  // while the heartbeat waits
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
