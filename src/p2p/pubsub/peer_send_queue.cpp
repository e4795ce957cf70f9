#include "p2p/pubsub/peer_send_queue.hpp"

#include <algorithm>
#include <vector>

#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

PeerSendQueue::Pushed PeerSendQueue::push(Bytes frame, const std::string& messageId, Time now) {
  // Frames that find the peer idle start its clock.
  if (!busy()) lastProgress_ = now;
  if (bytes_ + frame.size() > config_.maxQueuedBytes) {
    if (overflowReported_) return Pushed::kDropped;
    overflowReported_ = true;
    return Pushed::kDroppedFirstTime;
  }
  bytes_ += frame.size();
  if (!messageId.empty()) messages_.try_emplace(messageId, true);
  frames_.push_back({std::move(frame), now, messageId});
  return Pushed::kQueued;
}

PeerSendQueue::PushedRpc PeerSendQueue::pushRpc(Rpc rpc, std::size_t maxRpcSize, Time now) {
  PushedRpc result;
  auto pushFrame = [&](ByteView payload, const std::string& messageId) {
    const std::size_t before = bytes_;
    const Pushed pushed = push(frameDelimited(payload), messageId, now);
    if (pushed == Pushed::kQueued) return;
    ++result.dropped;
    if (pushed == Pushed::kDroppedFirstTime) {
      result.firstDrop = true;
      result.bytesAtFirstDrop = before;
    }
  };
  std::vector<Message> messages = std::move(rpc.messages);
  rpc.messages.clear();
  if (!rpc.empty()) {
    for (auto& frame : encodeFrames(rpc, maxRpcSize)) pushFrame(frame, {});
  }
  for (auto& message : messages) {
    const std::string id = toString(messageId(message));
    for (auto& frame : encodeFrames(Rpc{{}, {std::move(message)}, {}}, maxRpcSize)) {
      pushFrame(frame, id);
    }
  }
  return result;
}

std::size_t PeerSendQueue::notePeerHas(const Rpc& rpc) {
  if (messages_.empty()) return 0;
  std::size_t marked = 0;
  auto has = [&](ByteView id) {
    auto entry = messages_.find(asKey(id));
    if (entry == messages_.end() || !entry->second) return;
    entry->second = false;
    ++marked;
  };
  for (const auto& message : rpc.messages) has(messageId(message));
  for (const auto& ihave : rpc.control.ihave) {
    for (const auto& id : ihave.messageIds) has(id);
  }
  return marked;
}

PeerSendQueue::Expired PeerSendQueue::dropExpired(Time now) {
  const Time oldest = now - config_.maxMessageWait;
  const auto fresh = std::find_if(frames_.begin(), frames_.end(),
                                  [&](const Frame& frame) { return frame.queued > oldest; });
  Expired expired;
  const auto kept = std::remove_if(frames_.begin(), fresh, [&](const Frame& frame) {
    if (frame.messageId.empty()) return false;
    bytes_ -= frame.bytes.size();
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
      if (batch.bytes.empty()) {
        batch.bytes = std::move(next.bytes);
      } else {
        batch.bytes.insert(batch.bytes.end(), next.bytes.begin(), next.bytes.end());
      }
      ++batch.frames;
    }
    frames_.pop_front();
  }
  // A queue that ran dry ends a burst of drops: the next one is reported.
  if (frames_.empty()) overflowReported_ = expiryReported_ = false;
  if (!batch.bytes.empty()) inFlight_ = true;
  return batch;
}

void PeerSendQueue::written(Time now) {
  inFlight_ = false;
  lastProgress_ = now;
}

bool PeerSendQueue::stalled(Time now) const {
  return busy() && now - lastHeard_ > config_.stallLimit &&
         now - lastProgress_ > config_.stallLimit;
}

void PeerSendQueue::clear() {
  frames_.clear();
  messages_.clear();
  bytes_ = 0;
  inFlight_ = false;
}

}  // namespace p2p::pubsub
