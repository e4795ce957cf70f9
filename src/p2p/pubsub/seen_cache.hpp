// Message IDs seen recently, each remembered for a fixed time; the oldest
// are forgotten early when the cache is full.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "p2p/common/bytes.hpp"
#include "p2p/common/string_keyed.hpp"
#include "p2p/pubsub/router_config.hpp"

namespace p2p::pubsub {

class SeenCache {
 public:
  SeenCache(Clock::duration ttl, std::size_t maxEntries) : ttl_(ttl), maxEntries_(maxEntries) {}

  bool contains(ByteView id) const { return ids_.contains(asKey(id)); }
  // False when the ID was already there.
  bool add(ByteView id, Time now);
  void expire(Time now);
  std::size_t size() const { return ids_.size(); }

 private:
  Clock::duration ttl_;
  std::size_t maxEntries_;
  StringKeySet ids_;
  std::deque<std::pair<Time, std::string>> order_;  // oldest first
};

}  // namespace p2p::pubsub
