// Pubsub for application threads; any number of threads may call at once.
// publish() checks the message, queues it and returns: the I/O thread signs
// and sends queued messages in the order of the calls, so a caller never
// waits for a busy I/O thread. The other calls hand their work to the I/O
// thread (through the HostFacade) and wait for the answer. A subscription's
// next() blocks the calling thread only, never the router: its queue holds
// what RouterConfig's subscription bounds allow, and the router drops (counts
// and logs) what comes while it is full.
//
// Close (or destroy) the PubsubFacade before the HostFacade it runs on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "p2p/host/host_facade.hpp"
#include "p2p/pubsub/bounded_inbox.hpp"
#include "p2p/pubsub/publish_queue.hpp"
#include "p2p/pubsub/publish_shape.hpp"
#include "p2p/pubsub/pubsub_service.hpp"

namespace p2p::pubsub {

// A subscription queue shared between the I/O thread (which fills it) and
// the thread that reads it.
class SharedInbox : public MessageSink {
 public:
  SharedInbox(std::size_t maxMessages, std::size_t maxBytes) : inbox_(maxMessages, maxBytes) {}
  bool offer(ReceivedMessage message) override;
  void close() override;
  // Waits until a message is there, the inbox is closed, `stop` is requested
  // or `deadline` (if any) passes.
  Result<ReceivedMessage> next(
      std::stop_token stop,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  std::uint64_t dropped() const;
  // Threads blocked in next() right now (tests wait for a reader to block).
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  BoundedInbox inbox_;
  bool closed_ = false;
  std::size_t waiting_ = 0;
};

class PubsubFacade;

class TopicSubscription {
 public:
  ~TopicSubscription() { cancel(); }
  TopicSubscription(const TopicSubscription&) = delete;
  TopicSubscription& operator=(const TopicSubscription&) = delete;

  // Blocks until the next message, or fails once `stop` is requested, the
  // subscription is cancelled or pubsub is closed.
  Result<ReceivedMessage> next(std::stop_token stop);
  // As next(), giving up after `timeout`.
  Result<ReceivedMessage> next(std::chrono::milliseconds timeout);
  // Ends the subscription; a blocked next() returns. Idempotent.
  void cancel();
  // Messages lost because the queue was full.
  std::uint64_t dropped() const { return inbox_->dropped(); }
  // Threads blocked in next() right now.
  std::size_t waiting() const { return inbox_->waiting(); }

 private:
  friend class PubsubFacade;
  struct Link;
  TopicSubscription(std::shared_ptr<SharedInbox> inbox, std::shared_ptr<Link> link,
                    Router::SubscriptionId id)
      : inbox_(std::move(inbox)), link_(std::move(link)), id_(id) {}

  std::shared_ptr<SharedInbox> inbox_;
  std::shared_ptr<Link> link_;
  Router::SubscriptionId id_;
  std::once_flag cancelled_;
};

class PubsubFacade {
 public:
  // Starts the router on the host's I/O thread. Subscriptions' queues take
  // their bounds from `config`.
  static Result<std::unique_ptr<PubsubFacade>> start(HostFacade& host, RouterConfig config = {},
                                                     LinkConfig links = {});
  ~PubsubFacade();
  PubsubFacade(const PubsubFacade&) = delete;
  PubsubFacade& operator=(const PubsubFacade&) = delete;

  Result<std::unique_ptr<TopicSubscription>> subscribe(const std::string& topic);
  // Queues the message to be signed and sent (and delivered to our own
  // subscriptions) on the I/O thread, after every message queued before it.
  // Fails at once when pubsub is closed or stopped, for a bad topic and for a
  // message that does not fit 1 MiB; waits only while kMaxQueuedPublishBytes
  // are already queued, and fails if no room comes within 20 s.
  Status publish(const std::string& topic, ByteView data);
  // Stops the router; subscriptions end. What is queued for peers is sent
  // first, for at most `flushLimit`. Idempotent.
  Status close(std::chrono::milliseconds flushLimit = kCloseFlushLimit);
  // True from the moment close() begins: publishing fails from then on.
  bool isClosed() const;

  // Long enough for queued messages to leave over any live connection; a
  // peer that does not read in that time is given up on.
  static constexpr std::chrono::milliseconds kCloseFlushLimit{std::chrono::seconds(2)};
  // Messages handed to publish() and not yet taken by the I/O thread; 16
  // maximal messages, far more than a busy I/O thread leaves behind.
  static constexpr std::size_t kMaxQueuedPublishBytes = 16 * kMaxRpcSize;

  // Runs `read` on the I/O thread with the service (diagnostics, tests),
  // waiting for it at most `limit`.
  template <typename T>
  Result<T> inspect(std::function<T(PubsubService&)> read,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  explicit PubsubFacade(std::shared_ptr<TopicSubscription::Link> link) : link_(std::move(link)) {}
  std::shared_ptr<TopicSubscription::Link> link_;
};

// What the facade and its subscriptions share: the way to the I/O thread,
// cut when the facade closes.
struct TopicSubscription::Link {
  // Calls hold it shared; closing takes it alone, so the host facade stays
  // valid for every call in flight.
  std::shared_mutex mutex;
  HostFacade* host = nullptr;
  std::shared_ptr<PubsubService> service;  // touched only on the I/O thread
  std::vector<std::weak_ptr<SharedInbox>> inboxes;
  PublishShape shape;   // set at start, then only read
  RouterConfig config;  // as given to start, then only read
  PublishQueue publishes{PubsubFacade::kMaxQueuedPublishBytes};

  // Runs `work` on the I/O thread unless the facade is closed.
  template <typename T>
  Result<T> run(std::function<Result<T>(PubsubService&)> work,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::shared_lock lock(mutex);
    if (host == nullptr) return makeError("pubsub is closed");
    return host->run<T>([service = service, work = std::move(work)](
                            std::shared_ptr<Host>) -> Task<Result<T>> { co_return work(*service); },
                        limit);
  }
};

template <typename T>
Result<T> PubsubFacade::inspect(std::function<T(PubsubService&)> read,
                                std::chrono::milliseconds limit) {
  return link_->run<T>(
      [read = std::move(read)](PubsubService& service) -> Result<T> { return read(service); },
      limit);
}

}  // namespace p2p::pubsub
