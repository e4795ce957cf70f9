/*
 * Collects hashes in an unsorted current window; shift() sorts it, strips duplicates and puts it
 * in front of the finished ones, and markHeld() relies on that order.
 */
#include "p2p/pubsub/held_ids.hpp"

#include <algorithm>

namespace p2p::pubsub {

void HeldIds::add(std::uint64_t hash, std::size_t perWindow) {
  if (current_.size() >= perWindow) return;
  current_.push_back(hash);
}

void HeldIds::markHeld(std::span<const std::uint64_t> sorted, std::vector<bool>& held) const {
  held.assign(sorted.size(), false);
  for (const auto& window : finished_) {
    auto next = window.begin();
    for (std::size_t i = 0; i < sorted.size() && next != window.end(); ++i) {
      while (next != window.end() && *next < sorted[i]) ++next;
      // A match leaves `next` in place, so equal hashes are all marked: window {3, 7} against {3,
      // 3, 5} gives true, true, false.
      if (next != window.end() && *next == sorted[i]) held[i] = true;
    }
  }
}

void HeldIds::shift(std::size_t windows) {
  std::sort(current_.begin(), current_.end());
  current_.erase(std::unique(current_.begin(), current_.end()), current_.end());
  finished_.push_front(std::move(current_));
  current_ = {};
  while (finished_.size() > windows) finished_.pop_back();
}

}  // namespace p2p::pubsub
