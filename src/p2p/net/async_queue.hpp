// A bounded FIFO between coroutines on the stack's single I/O thread:
// producers never wait (a full queue refuses), consumers wait for an item.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "p2p/net/async_signal.hpp"

namespace p2p {

template <typename T>
class AsyncQueue {
 public:
  AsyncQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : capacity_(capacity), signal_(executor) {}

  // False when the queue is full or closed; the item is then not taken.
  bool tryPush(T& item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    signal_.notifyAll();
    return true;
  }

  // The oldest item; nullopt once the queue is closed (items still queued
  // then are left for drain()). The queue must outlive the wait.
  Task<std::optional<T>> pop() {
    while (!closed_ && items_.empty()) co_await signal_.wait();
    if (closed_) co_return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    co_return item;
  }

  // Refuses further items and wakes every waiting consumer.
  void close() {
    closed_ = true;
    signal_.notifyAll();
  }

  // Takes out whatever is still queued.
  std::deque<T> drain() { return std::exchange(items_, {}); }

  bool isClosed() const { return closed_; }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  AsyncSignal signal_;
};

}  // namespace p2p
