/*
 * Holds the frames waiting for one peer in a deque, beside a byte count and a map of the message
 * IDs among them. Both kinds of push end in pushFrame, which applies the byte limit; takeBatch
 * copies frames from the front into one buffer, and written() ends that batch's flight. The map
 * decides at take whether a message still goes, so notePeerHas flips an entry instead of searching
 * the deque. Its keys are views into queued frames, so no entry may be looked up after its frame
 * is gone. Nothing here locks: calls must not overlap.
 */
#include "p2p/pubsub/peer_send_queue.hpp"

#include <algorithm>
#include <vector>

#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

namespace {

std::string_view asView(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A frame made for this queue alone.
struct OwnFrame {
  Bytes bytes;
  std::string messageId;
};

}  // namespace

PeerSendQueue::Pushed PeerSendQueue::pushFrame(Frame frame, Time now) {
  // Frames that find the peer idle start its clock.
  if (!busy()) lastProgress_ = now;
  // bytes_ counts waiting frames only, not the batch in flight. With a limit of 100 and 80
  // waiting, a frame of 30 is dropped, yet a later one of 20 still fits.
  if (bytes_ + frame.bytes.size() > config_.maxQueuedBytes) {
    if (overflowReported_) return Pushed::kDropped;
    overflowReported_ = true;
    return Pushed::kDroppedFirstTime;
  }
  bytes_ += frame.bytes.size();
  frame.queued = now;
  // A second frame with the same ID leaves the first entry in place, so the key keeps viewing the
  // first frame's ID.
  if (!frame.messageId.empty()) messages_.try_emplace(frame.messageId, true);
  frames_.push_back(std::move(frame));
  return Pushed::kQueued;
}

PeerSendQueue::Pushed PeerSendQueue::push(Bytes frame, const std::string& messageId, Time now) {
  // The views are taken from the heap object, after the move: a short string keeps its characters
  // inside itself, so a view of the argument would dangle.
  auto own = std::make_shared<const OwnFrame>(OwnFrame{std::move(frame), messageId});
  Frame queued{own, own->bytes, own->messageId, now};
  return pushFrame(std::move(queued), now);
}

PeerSendQueue::Pushed PeerSendQueue::push(const SharedMessage& message, std::size_t maxRpcSize,
                                          Time now) {
  return pushFrame(Frame{message, message->frame(maxRpcSize), asView(message->id()), now}, now);
}

PeerSendQueue::Pushed PeerSendQueue::push(const SharedGossip& gossip, std::size_t maxRpcSize,
                                          Time now) {
  return pushFrame(Frame{gossip, gossip->frame(maxRpcSize), {}, now}, now);
}

PeerSendQueue::PushedRpc PeerSendQueue::pushRpc(OutgoingRpc rpc, std::size_t maxRpcSize, Time now) {
  PushedRpc result;
  auto count = [&](Pushed pushed, std::size_t before) {
    if (pushed == Pushed::kQueued) return;
    ++result.dropped;
    if (pushed == Pushed::kDroppedFirstTime) {
      result.firstDrop = true;
      result.bytesAtFirstDrop = before;
    }
  };
  if (!rpc.rpc.empty()) {
    for (auto& frame : encodeFrames(rpc.rpc, maxRpcSize)) {
      const std::size_t before = bytes_;
      count(push(frameDelimited(frame), {}, now), before);
    }
  }
  for (const auto& gossip : rpc.gossip) {
    // An empty frame means the gossip does not fit maxRpcSize; it is skipped without counting as
    // dropped. Messages below are treated alike.
    if (gossip->frame(maxRpcSize).empty()) continue;
    const std::size_t before = bytes_;
    count(push(gossip, maxRpcSize, now), before);
  }
  for (const auto& message : rpc.messages) {
    if (message->frame(maxRpcSize).empty()) continue;
    const std::size_t before = bytes_;
    count(push(message, maxRpcSize, now), before);
  }
  return result;
}

PeerSendQueue::PushedRpc PeerSendQueue::pushRpc(Rpc rpc, std::size_t maxRpcSize, Time now) {
  OutgoingRpc outgoing;
  for (auto& message : rpc.messages) {
    outgoing.messages.push_back(std::make_shared<const OutgoingMessage>(std::move(message)));
  }
  // The moved-from messages must go, or they would be encoded again with the state.
  rpc.messages.clear();
  outgoing.rpc = std::move(rpc);
  return pushRpc(std::move(outgoing), maxRpcSize, now);
}

std::size_t PeerSendQueue::notePeerHas(ByteView messageId) {
  if (messages_.empty()) return 0;
  auto entry = messages_.find(asView(messageId));
  if (entry == messages_.end() || !entry->second) return 0;
  // The frame stays queued and counted in bytes_ until takeBatch reaches it; the kept entry makes
  // a repeated note return 0.
  entry->second = false;
  return 1;
}

std::size_t PeerSendQueue::notePeerHas(const Rpc& rpc) {
  if (messages_.empty()) return 0;
  std::size_t marked = 0;
  for (const auto& message : rpc.messages) marked += notePeerHas(messageId(message));
  for (const auto& ihave : rpc.control.ihave) {
    for (ByteView id : ihave.messageIds) marked += notePeerHas(id);
  }
  return marked;
}

PeerSendQueue::Expired PeerSendQueue::dropExpired(Time now) {
  const Time oldest = now - config_.maxMessageWait;
  // With a wait of 5 s and now at 20 s, frames queued at 14 and 15 are in the stale prefix and one
  // from 16 ends it.
  const auto fresh = std::find_if(frames_.begin(), frames_.end(),
                                  [&](const Frame& frame) { return frame.queued > oldest; });
  Expired expired;
  const auto kept = std::remove_if(frames_.begin(), fresh, [&](const Frame& frame) {
    if (frame.messageId.empty()) return false;
    bytes_ -= frame.bytes.size();
    // Erased while the frame still holds the key's characters: remove_if may move a later state
    // frame over it.
    messages_.erase(frame.messageId);
    ++expired.dropped;
    return true;
  });
  frames_.erase(kept, fresh);
  if (expired.dropped > 0 && !expiryReported_) {
    expiryReported_ = true;
    expired.firstTime = true;
  }
  return expired;
}

PeerSendQueue::Batch PeerSendQueue::takeBatch() {
  Batch batch;
  while (!frames_.empty()) {
    Frame& next = frames_.front();
    // With a limit of 100, frames of 60, 30 and 20 give a batch of 90. The empty check lets a
    // frame over the limit go alone instead of blocking the queue.
    if (!batch.bytes.empty() && batch.bytes.size() + next.bytes.size() > config_.writeBatchBytes) {
      break;
    }
    bytes_ -= next.bytes.size();
    bool wanted = true;
    if (!next.messageId.empty()) {
      // No entry: the message was queued twice and its first frame went.
      if (auto entry = messages_.find(next.messageId); entry != messages_.end()) {
        wanted = entry->second;
        messages_.erase(entry);
      }
    }
    if (wanted) {
      batch.bytes.insert(batch.bytes.end(), next.bytes.begin(), next.bytes.end());
      ++batch.frames;
    }
    frames_.pop_front();
  }
  // A queue that ran dry ends a burst of drops: the next one is reported.
  if (frames_.empty()) overflowReported_ = expiryReported_ = false;
  // If every frame was skipped there is nothing to write, so no written() is due.
  if (!batch.bytes.empty()) inFlight_ = true;
  return batch;
}

void PeerSendQueue::written(Time now) {
  inFlight_ = false;
  lastProgress_ = now;
}

bool PeerSendQueue::stalled(Time now) const {
  // Both clocks must run out: a peer that sends to us but reads slowly is not stalled, nor is one
  // that reads but stays silent.
  return busy() && now - lastHeard_ > config_.stallLimit &&
         now - lastProgress_ > config_.stallLimit;
}

// Afterwards busy() is false, so the next push restarts the progress clock.
void PeerSendQueue::clear() {
  frames_.clear();
  messages_.clear();
  bytes_ = 0;
  inFlight_ = false;
}

}  // namespace p2p::pubsub
