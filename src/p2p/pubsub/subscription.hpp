// A local subscription for code on the I/O thread: next() waits for the
// topic's next message. The queue holds RouterConfig::subscriptionQueue
// messages and subscriptionQueueBytes; the router drops (and counts) what
// arrives while it is full.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "p2p/net/async_signal.hpp"
#include "p2p/pubsub/bounded_inbox.hpp"

namespace p2p::pubsub {

// The queue the router fills; wakes a waiting next().
class LocalInbox : public MessageSink {
 public:
  LocalInbox(const boost::asio::any_io_executor& executor, std::size_t maxMessages,
             std::size_t maxBytes)
      : inbox_(maxMessages, maxBytes), signal_(executor) {}

  bool offer(ReceivedMessage message) override;
  void close() override;

  Task<Result<ReceivedMessage>> next();
  std::uint64_t dropped() const { return inbox_.dropped(); }
  bool isClosed() const { return closed_; }

 private:
  BoundedInbox inbox_;
  AsyncSignal signal_;
  bool closed_ = false;
};

class Subscription {
 public:
  Subscription(std::shared_ptr<LocalInbox> inbox, std::function<void()> onCancel)
      : inbox_(std::move(inbox)), onCancel_(std::move(onCancel)) {}
  ~Subscription() { cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message; an error once cancelled or the service has stopped
  // (messages already queued are still handed out first).
  Task<Result<ReceivedMessage>> next() { return inbox_->next(); }
  void cancel();
  // Messages lost because the queue was full.
  std::uint64_t dropped() const { return inbox_->dropped(); }

 private:
  std::shared_ptr<LocalInbox> inbox_;
  std::function<void()> onCancel_;
};

}  // namespace p2p::pubsub
