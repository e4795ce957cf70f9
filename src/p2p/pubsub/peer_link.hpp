// Our side of the conversation with one pubsub peer: the stream we open and
// write on, with its send queue and writer, and the latest stream the peer
// opened to us, with its reader. The link moves bytes; what they mean (the
// router, the counters, the log) is its owner's, told through LinkOwner.
// Everything runs on the host's I/O thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/pubsub/link_config.hpp"
#include "p2p/pubsub/peer_send_queue.hpp"
#include "p2p/pubsub/router.hpp"

namespace p2p::pubsub {

class PeerLink;

// What a link tells its owner. The link's coroutines hold their owner, so it
// lives as long as they run.
class LinkOwner {
 public:
  virtual ~LinkOwner() = default;
  // Once stopped, a link does nothing more.
  virtual bool linksStopped() const = 0;
  virtual bool hostClosed() const = 0;
  // Our stream to the peer was opened, speaking `protocol`.
  virtual void outboundOpened(PeerLink& link, PeerProtocol protocol, bool weDialled) = 0;
  virtual void outboundRefused(PeerLink& link, const std::string& why) = 0;
  // The bytes of an RPC from the peer (one frame's payload). An error means
  // they are not an RPC: the link resets the peer's stream.
  virtual Status frameReceived(PeerLink& link, ByteView rpc) = 0;
  // The peer's stream to us was reset for a bad frame.
  virtual void inboundBroken(PeerLink& link, const std::string& why) = 0;
  virtual void messagesExpired(PeerLink& link, PeerSendQueue::Expired expired) = 0;
  virtual void batchWritten(PeerLink& link, std::uint64_t frames) = 0;
  virtual void writeFailed(PeerLink& link, const std::string& why) = 0;
};

class PeerLink {
 public:
  // Our stream to the peer.
  enum class Outbound {
    kNone,     // none yet, or cut for not reading
    kOpening,  // being negotiated
    kRefused,  // the last attempt failed; only the owner tries again
    kOpen,     // the writer sends what is queued
    kEnded,    // closed cleanly while draining: nothing more goes
    kClosed,   // the link was dropped: no stream either way any more
  };

  PeerLink(const boost::asio::any_io_executor& executor, PeerId peer, const LinkConfig& config)
      : peer_(std::move(peer)), queue_(config), wake_(executor) {}
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  const PeerId& peer() const { return peer_; }
  Outbound outbound() const { return outbound_; }
  PeerSendQueue& queue() { return queue_; }
  const PeerSendQueue& queue() const { return queue_; }
  bool closed() const { return outbound_ == Outbound::kClosed; }
  // We hold a stream to the peer (an ended one too).
  bool writable() const { return outbound_ == Outbound::kOpen || outbound_ == Outbound::kEnded; }
  // Frames queued now will be written.
  bool takesFrames() const { return outbound_ == Outbound::kOpen; }
  // Something waits to be written on our stream, or is being written.
  bool sending() const { return writable() && queue_.busy(); }

  // Opens our stream with `opening` (the host's negotiation, not yet
  // started), then writes on it until it is cut or the link closes. Only
  // from kNone or kRefused.
  static Task<void> openAndWrite(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner,
                                 Task<Result<ProtocolStream>> opening);
  void markOpening() { outbound_ = Outbound::kOpening; }

  // The peer's newest stream to us; an older one is reset.
  void acceptInbound(StreamPtr stream);
  // Reads RPCs from `stream` until it ends, breaks, is replaced or the link
  // closes. A frame over `maxRpcSize`, or one its owner cannot take as an
  // RPC, resets it.
  static Task<void> readInbound(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner,
                                StreamPtr stream, std::size_t maxRpcSize);

  // After frames were queued: writes them at once if the stream takes them
  // without waiting, else wakes the writer.
  void sendQueued(LinkOwner& owner);
  // Resets our stream and drops what waited for it; the peer's stream to us
  // stays and the link may open a fresh one.
  void cutOutbound();
  // Ends our stream cleanly once nothing waits, then waits (while the owner
  // runs and the host is open) until the peer ended its side: it has read
  // everything. Only for a link that is not sending.
  static Task<void> endOutbound(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner);
  // Resets both streams and drops the queue; the link does nothing more.
  void close();

 private:
  static Task<void> writeLoop(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner);

  PeerId peer_;
  Outbound outbound_ = Outbound::kNone;
  StreamPtr outboundStream_;  // set in kOpen and kEnded
  StreamPtr inboundStream_;   // the peer's stream being read, if any
  PeerSendQueue queue_;
  // A batch the stream did not take at once; the writer writes it first.
  std::optional<PeerSendQueue::Batch> pending_;
  AsyncSignal wake_;
};

}  // namespace p2p::pubsub
