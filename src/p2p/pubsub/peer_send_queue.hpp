// What waits to be written to one peer, without I/O or a clock: time is
// passed in. Each frame is one length-delimited RPC, carrying state or one
// message. Frames of state
// (subscriptions, control) must reach the peer and are only ever lost with
// the whole queue; a frame that carries one message may be dropped:
//  - at push, when the queue already holds maxQueuedBytes (the peer gets a
//    gap rather than making us hold more);
//  - when it waited over maxMessageWait (dropExpired);
//  - when the peer shows it has the message already, by sending it to us or
//    listing it in an IHAVE (notePeerHas): the frame is skipped at take.
// Frames leave in batches of up to writeBatchBytes (takeBatch); written()
// reports that the batch in flight was taken by the peer.
//
// A peer is stalled when something waits for it, it has taken nothing for
// the stall limit and has sent us nothing for as long (heard()).
//
// Warnings come one per burst: push and dropExpired say when a drop is the
// first of its kind since the queue last ran dry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "p2p/common/bytes.hpp"
#include "p2p/pubsub/link_config.hpp"
#include "p2p/pubsub/outgoing.hpp"
#include "p2p/pubsub/router_config.hpp"
#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {

class PeerSendQueue {
 public:
  explicit PeerSendQueue(const LinkConfig& config) : config_(config) {}

  enum class Pushed {
    kQueued,
    kDropped,           // over maxQueuedBytes
    kDroppedFirstTime,  // as kDropped, and the first drop of this burst
  };
  // Queues one frame. `messageId` names the message of a frame that carries
  // exactly one; empty for state, which is never dropped but with the queue.
  Pushed push(Bytes frame, const std::string& messageId, Time now);
  // As push, for a frame shared with other peers' queues.
  Pushed push(const SharedMessage& message, std::size_t maxRpcSize, Time now);
  Pushed push(const SharedGossip& gossip, std::size_t maxRpcSize, Time now);

  struct PushedRpc {
    std::size_t dropped = 0;  // frames over maxQueuedBytes
    bool firstDrop = false;   // one of them was the first drop of this burst
    std::size_t bytesAtFirstDrop = 0;  // what waited then
  };
  // Queues what the router has for the peer as frames of at most
  // `maxRpcSize`: its state first, then its gossip, then each message in a
  // frame of its own, so that messages alone may be dropped (for having
  // waited too long, or because the peer has them). A message or gossip
  // larger than one frame is left out.
  PushedRpc pushRpc(OutgoingRpc rpc, std::size_t maxRpcSize, Time now);
  PushedRpc pushRpc(Rpc rpc, std::size_t maxRpcSize, Time now);

  // Marks the queued messages that `rpc` from the peer shows it has; returns
  // how many were newly marked (each is skipped at take).
  std::size_t notePeerHas(const Rpc& rpc);
  // The same for one message the peer sent or announced: 1 when newly marked.
  std::size_t notePeerHas(ByteView messageId);

  struct Expired {
    std::size_t dropped = 0;
    bool firstTime = false;  // the first expiry of this burst
  };
  // Drops the message frames queued more than maxMessageWait before `now`.
  // Frames are queued in time order, so only the stale prefix is walked.
  Expired dropExpired(Time now);

  struct Batch {
    Bytes bytes;              // empty when every frame taken was unneeded
    std::uint64_t frames = 0;  // frames in `bytes`
  };
  // Takes frames from the front, up to writeBatchBytes (at least one frame).
  // A non-empty batch is in flight until written().
  Batch takeBatch();
  // The batch in flight was written: the peer made progress.
  void written(Time now);
  // A frame came from the peer: it is alive, however slowly it reads.
  void heard(Time now) { lastHeard_ = now; }

  bool stalled(Time now) const;
  // Frames wait or a batch is in flight.
  bool busy() const { return inFlight_ || !frames_.empty(); }
  bool inFlight() const { return inFlight_; }
  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // Drops everything; what is in flight is forgotten too.
  void clear();

 private:
  // `bytes` and `messageId` live in what `owner` holds: a frame of this
  // queue's own, or one shared with the queues of other peers.
  struct Frame {
    std::shared_ptr<const void> owner;
    ByteView bytes;
    std::string_view messageId;  // empty for state
    Time queued;
  };
  Pushed pushFrame(Frame frame, Time now);

  LinkConfig config_;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  // The messages waiting in frames_, each with whether it still has to go;
  // keyed by the ID its first frame holds.
  std::unordered_map<std::string_view, bool> messages_;
  bool inFlight_ = false;
  // When the peer last took a batch, or when frames began to wait for it.
  Time lastProgress_{};
  Time lastHeard_{};
  bool overflowReported_ = false;
  bool expiryReported_ = false;
};

}  // namespace p2p::pubsub
