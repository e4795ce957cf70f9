/*
 * Keeps a map of last-seen times beside a queue of IDs, which add() uses to evict and expire() to
 * find old entries without scanning the map.
 */
#include "p2p/pubsub/seen_cache.hpp"

namespace p2p::pubsub {

bool SeenCache::seenAgain(ByteView id, Time now) {
  auto known = lastSeen_.find(asKey(id));
  if (known == lastSeen_.end()) return false;
  known->second = now;
  return true;
}

bool SeenCache::add(ByteView id, Time now) {
  if (seenAgain(id, now)) return false;
  while (!order_.empty() && lastSeen_.size() >= maxEntries_) {
    lastSeen_.erase(*order_.front().second);
    order_.pop_front();
  }
  auto [entry, inserted] = lastSeen_.emplace(toString(id), now);
  order_.emplace_back(now, &entry->first);
  return true;
}

void SeenCache::expire(Time now) {
  while (!order_.empty() && order_.front().first + ttl_ <= now) {
    const std::string* key = order_.front().second;
    order_.pop_front();
    auto entry = lastSeen_.find(*key);
    // With a ttl of 120 s, an ID queued at 0 and seen again at 100 is requeued at 120 and dropped
    // at 220.
    if (entry->second + ttl_ <= now) {
      lastSeen_.erase(entry);
    } else {
      order_.emplace_back(entry->second, key);
    }
  }
}

}  // namespace p2p::pubsub
