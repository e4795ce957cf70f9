// The queue of one local subscription: holds up to `capacity` messages and
// refuses (and counts) the rest, so a slow reader never holds up the router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "p2p/pubsub/received_message.hpp"

namespace p2p::pubsub {

class BoundedInbox {
 public:
  explicit BoundedInbox(std::size_t capacity) : capacity_(capacity) {}

  bool offer(const ReceivedMessage& message) {
    if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(message);
    return true;
  }

  std::optional<ReceivedMessage> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<ReceivedMessage> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t capacity_;
  std::deque<ReceivedMessage> items_;
  std::uint64_t dropped_ = 0;
};

}  // namespace p2p::pubsub
