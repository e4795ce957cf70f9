// The queue of one local subscription: holds messages up to a count and a
// byte budget and refuses (and counts) the rest, so a slow reader never holds
// up the router and never makes it keep more than the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "p2p/pubsub/received_message.hpp"

namespace p2p::pubsub {

class BoundedInbox {
 public:
  explicit BoundedInbox(std::size_t maxMessages,
                        std::size_t maxBytes = std::numeric_limits<std::size_t>::max())
      : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

  // What one queued message costs the budget: its fields and the queue's own
  // share, so that a flood of empty messages is bounded too.
  static std::size_t footprint(const ReceivedMessage& message) {
    std::size_t bytes = kPerMessageOverhead + message.from.size() + message.data.size() +
                        message.seqno.size() + message.receivedFrom.bytes().size();
    for (const auto& topic : message.topics) bytes += topic.size();
    return bytes;
  }

  bool offer(ReceivedMessage message) {
    const std::size_t cost = footprint(message);
    if (items_.size() >= maxMessages_ || cost > maxBytes_ - bytes_) {
      ++dropped_;
      return false;
    }
    bytes_ += cost;
    items_.push_back(std::move(message));
    return true;
  }

  std::optional<ReceivedMessage> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<ReceivedMessage> item(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= footprint(*item);
    return item;
  }

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

  // Allocations and bookkeeping of one entry beyond its fields' bytes.
  static constexpr std::size_t kPerMessageOverhead = 256;

 private:
  std::size_t maxMessages_;
  std::size_t maxBytes_;
  std::deque<ReceivedMessage> items_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace p2p::pubsub
