/*
 * Stores each message once in a map under its ID, while the windows list the same IDs by age.
 * put() adds to both and shift() removes from both, so a key in a window always has its entry;
 * gossipIds() and shift() look keys up without a check on that ground.
 */
#include "p2p/pubsub/message_cache.hpp"

#include <algorithm>

namespace p2p::pubsub {

namespace {

std::size_t approximateSize(const Message& message) {
  auto length = [](const std::optional<Bytes>& field) { return field ? field->size() : 0; };
  std::size_t size = length(message.from) + length(message.data) + length(message.seqno) +
                     length(message.signature) + length(message.key);
  for (const auto& topic : message.topics) size += topic.size();
  return size;
}

}  // namespace

MessageCache::MessageCache(std::size_t historyLength, std::size_t gossipWindows,
                           std::size_t maxBytes)
    : historyLength_(std::max<std::size_t>(historyLength, 1)),
      gossipWindows_(std::min(gossipWindows, historyLength_)),
      maxBytes_(maxBytes) {
  // put() writes to the front window, so one must exist from the start.
  windows_.emplace_front();
}

void MessageCache::put(SharedMessage message) {
  if (message->id().empty()) return;
  std::string key = toString(message->id());
  if (entries_.contains(key)) return;
  // Kept in the entry, so that shift() subtracts exactly what was added here.
  const std::size_t size = approximateSize(message->message()) + key.size();
  if (bytes_ + size > maxBytes_) return;
  entries_.emplace(key, Entry{std::move(message), size, {}});
  bytes_ += size;
  windows_.front().push_back(std::move(key));
}

const Message* MessageCache::get(ByteView id) const {
  auto found = entries_.find(asKey(id));
  return found == entries_.end() ? nullptr : &found->second.message->message();
}

std::pair<SharedMessage, std::size_t> MessageCache::getForPeer(ByteView id, const PeerId& peer) {
  auto found = entries_.find(asKey(id));
  if (found == entries_.end()) return {nullptr, 0};
  // A peer's count starts at 0, so its first request returns 1; the counts go when the entry does.
  return {found->second.message, ++found->second.asked[peer]};
}

MessageIds MessageCache::gossipIds(const std::string& topic) const {
  MessageIds ids;
  const std::size_t windows = std::min(gossipWindows_, windows_.size());
  for (std::size_t i = 0; i < windows; ++i) {
    for (const auto& key : windows_[i]) {
      const auto& topics = entries_.at(key).message->message().topics;
      if (std::find(topics.begin(), topics.end(), topic) != topics.end()) {
        ids.push_back(asBytes(key));
      }
    }
  }
  return ids;
}

void MessageCache::shift() {
  // With a history of 3, a message outlasts two shifts and is dropped by the third, which finds
  // three windows and removes the oldest before adding a new one.
  if (windows_.size() >= historyLength_) {
    for (const auto& key : windows_.back()) {
      auto found = entries_.find(key);
      bytes_ -= found->second.size;
      entries_.erase(found);
    }
    windows_.pop_back();
  }
  windows_.emplace_front();
}

}  // namespace p2p::pubsub
