// Messages handed over by application threads, waiting for the I/O thread to
// sign and send them. Publishing only queues, so a caller never waits for a
// busy I/O thread; one queue for all callers keeps each caller's messages in
// the order of its calls. Bounded in bytes: a caller waits for room only
// when the I/O thread has fallen that far behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/common/bytes.hpp"

namespace p2p::pubsub {

class PublishQueue {
 public:
  struct Item {
    std::string topic;
    Bytes data;
  };
  enum class Pushed {
    kQueued,      // a drain is already due
    kStartDrain,  // the caller must have the I/O thread drain the queue
    kFull,        // no room came within the wait
  };

  explicit PublishQueue(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Queues `item`, waiting up to `wait` for room.
  Pushed push(Item item, std::chrono::milliseconds wait);
  // Everything queued, oldest first (for the I/O thread). Once it comes back
  // empty, the next push starts a new drain.
  std::vector<Item> takeAll();

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::size_t maxBytes_;
  bool draining_ = false;
};

}  // namespace p2p::pubsub
