#include "p2p/pubsub/seen_cache.hpp"

namespace p2p::pubsub {

bool SeenCache::add(ByteView id, Time now) {
  if (ids_.contains(asKey(id))) return false;
  std::string key = toString(id);
  while (!order_.empty() && ids_.size() >= maxEntries_) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  ids_.insert(key);
  order_.emplace_back(now, std::move(key));
  return true;
}

void SeenCache::expire(Time now) {
  while (!order_.empty() && order_.front().first + ttl_ <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace p2p::pubsub
