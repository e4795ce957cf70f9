// Message IDs seen recently. An ID is remembered until `ttl` has passed
// since the last copy of its message arrived, so a message that keeps
// coming round stays known however late its copies are; the oldest are
// forgotten early when the cache is full.
#pragma once

#include <algorithm>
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
  // Room for the IDs of a join storm of some hundred nodes from the start,
  // so that the table does not grow (and rehash every ID) in the middle of one.
  SeenCache(Clock::duration ttl, std::size_t maxEntries) : ttl_(ttl), maxEntries_(maxEntries) {
    lastSeen_.reserve(std::min<std::size_t>(maxEntries, 1 << 14));
  }

  bool contains(ByteView id) const { return lastSeen_.contains(asKey(id)); }
  // True when the ID is known: another copy of its message, whose time then
  // starts again.
  bool seenAgain(ByteView id, Time now);
  // False when the ID was already there (its time then starts again too).
  bool add(ByteView id, Time now);
  void expire(Time now);
  std::size_t size() const { return lastSeen_.size(); }

 private:
  Clock::duration ttl_;
  std::size_t maxEntries_;
  StringKeyMap<Time> lastSeen_;
  // Each ID once, with the time it was queued under, oldest first (the map's
  // keys stay put, so the queue points at them). An ID seen again since is
  // queued anew when its first turn comes.
  std::deque<std::pair<Time, const std::string*>> order_;
};

}  // namespace p2p::pubsub
