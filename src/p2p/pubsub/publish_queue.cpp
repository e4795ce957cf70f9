/*
 * Passes items from many pushing threads to one drain, with a flag that lets one push at a time
 * ask for that drain.
 */
#include "p2p/pubsub/publish_queue.hpp"

#include <iterator>

namespace p2p::pubsub {

PublishQueue::Pushed PublishQueue::push(Item item, std::chrono::milliseconds wait) {
  const std::size_t size = item.data.size() + item.topic.size();
  std::unique_lock lock(mutex_);
  // A message larger than the whole bound still goes, alone.
  const bool roomy =
      room_.wait_for(lock, wait, [&] { return items_.empty() || bytes_ + size <= maxBytes_; });
  if (!roomy) return Pushed::kFull;
  items_.push_back(std::move(item));
  bytes_ += size;
  // A drain under way calls takeAll() until it comes back empty, so it will find this item too.
  if (draining_) return Pushed::kQueued;
  draining_ = true;
  return Pushed::kStartDrain;
}

std::vector<PublishQueue::Item> PublishQueue::takeAll() {
  std::vector<Item> taken;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      // Cleared under the same lock that saw the queue empty, so no push can slip in between and
      // go unnoticed.
      draining_ = false;
      return taken;
    }
    taken.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    bytes_ = 0;
  }
  room_.notify_all();
  return taken;
}

}  // namespace p2p::pubsub
