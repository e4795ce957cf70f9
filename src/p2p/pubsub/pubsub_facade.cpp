/*
 * Bridges blocking calls from application threads to a PubsubService that lives on the host's I/O
 * thread. Publishing copies the message into a shared queue and posts a drain when none is due;
 * subscribing, cancelling and closing run work on the I/O thread and wait for it. Received
 * messages travel the other way, through a SharedInbox that the I/O thread fills and readers block
 * on. Facade and subscriptions share one Link, whose host pointer turns null on close and so makes
 * later calls fail. Calls hold the Link's mutex shared while they use the host, and close() holds
 * it alone.
 */
#include "p2p/pubsub/pubsub_facade.hpp"

#include <boost/asio/post.hpp>

namespace p2p::pubsub {

namespace {

// How long publish() waits for room in a full queue.
constexpr std::chrono::seconds kPublishRoomWait{20};

// On the I/O thread: signs and sends everything queued, oldest first, with
// one send for the lot.
void publishQueued(PublishQueue& queue, PubsubService& service) {
  // The loop must run until takeAll comes back empty: until then pushes report kQueued and post no
  // drain, so leaving earlier could strand messages. What arrives during a pass is taken by the
  // next one.
  while (true) {
    auto items = queue.takeAll();
    if (items.empty()) break;
    for (auto& item : items) {
      auto sent = service.publish(item.topic, std::move(item.data), false);
      // The publishing caller has already returned, so the log is the only place left to tell of a
      // failure.
      if (!sent && !service.isStopped()) {
        service.log(LogLevel::kError, "publish on " + item.topic + " failed: " + sent.message());
      }
    }
    if (!service.isStopped()) service.flush();
  }
}

}  // namespace

// ---- SharedInbox -------------------------------------------------------------

bool SharedInbox::offer(ReceivedMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !inbox_.offer(std::move(message))) return false;
  }
  // Notified after the lock is released, so a woken reader does not run straight into a held
  // mutex.
  changed_.notify_all();
  return true;
}

void SharedInbox::close() {
  {
    std::lock_guard lock(mutex_);
    // Queued messages are kept: next() still hands them out before it reports the close.
    closed_ = true;
  }
  changed_.notify_all();
}

Result<ReceivedMessage> SharedInbox::next(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !inbox_.empty() || closed_; };
  // Changed under the mutex, which the wait releases, so waiting() can see a blocked reader.
  ++waiting_;
  if (deadline) {
    changed_.wait_until(lock, stop, *deadline, ready);
  } else {
    changed_.wait(lock, stop, ready);
  }
  --waiting_;
  // A message wins over every reason to give up. With two queued at close, two calls return them
  // and the third fails with kClosed; a deadline already past still yields a waiting message.
  if (auto item = inbox_.take()) return std::move(*item);
  if (closed_) return makeError(ErrorKind::kClosed, "subscription closed");
  if (stop.stop_requested()) return makeError(ErrorKind::kCancelled, "stopped");
  return makeError(ErrorKind::kTimeout, "timed out");
}

std::uint64_t SharedInbox::dropped() const {
  std::lock_guard lock(mutex_);
  return inbox_.dropped();
}

std::size_t SharedInbox::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// ---- TopicSubscription ---------------------------------------------------------

Result<ReceivedMessage> TopicSubscription::next(std::stop_token stop) {
  return inbox_->next(std::move(stop));
}

Result<ReceivedMessage> TopicSubscription::next(std::chrono::milliseconds timeout) {
  // A default stop_token can never be requested, so only a message, a close or the deadline ends
  // this wait.
  return inbox_->next(std::stop_token{}, std::chrono::steady_clock::now() + timeout);
}

void TopicSubscription::cancel() {
  std::call_once(cancelled_, [this] {
    // Closing the inbox first wakes a blocked reader without waiting for the I/O thread. The
    // result of run is ignored because a closed facade has no subscription left to end.
    inbox_->close();
    (void)link_->run<bool>([id = id_](PubsubService& service) -> Result<bool> {
      service.unsubscribe(id);
      return true;
    });
  });
}

// ---- PubsubFacade --------------------------------------------------------------

Result<std::unique_ptr<PubsubFacade>> PubsubFacade::start(HostFacade& host, RouterConfig config,
                                                          LinkConfig links) {
  // The identity belongs to the Host, so it is read on the I/O thread. The shape is worked out
  // before the service starts, so a failure here leaves nothing to stop.
  auto shape = host.run<PublishShape>(
      [config](std::shared_ptr<Host> onIo) -> Task<Result<PublishShape>> {
        co_return PublishShape::of(onIo->identity(), onIo->peerId(), config);
      },
      std::chrono::seconds(20));
  if (!shape) return shape.error();
  auto service = host.run<std::shared_ptr<PubsubService>>(
      [config, links](std::shared_ptr<Host> onIo) -> Task<Result<std::shared_ptr<PubsubService>>> {
        co_return PubsubService::start(std::move(onIo), config, links);
      },
      std::chrono::seconds(20));
  if (!service) return service.error();
  auto link = std::make_shared<TopicSubscription::Link>();
  link->host = &host;
  link->service = std::move(*service);
  link->shape = *shape;
  link->config = config;
  return std::unique_ptr<PubsubFacade>(new PubsubFacade(std::move(link)));
}

PubsubFacade::~PubsubFacade() {
  (void)close();
}

Result<std::unique_ptr<TopicSubscription>> PubsubFacade::subscribe(const std::string& topic) {
  const RouterConfig& limits = link_->config;
  auto inbox =
      std::make_shared<SharedInbox>(limits.subscriptionQueue, limits.subscriptionQueueBytes);
  auto id = link_->run<Router::SubscriptionId>(
      [topic, inbox](PubsubService& service) { return service.subscribe(topic, inbox); });
  if (!id) return id.error();
  {
    // run() has released its shared lock by now, so a close() may have come in between; the host
    // is checked again before the inbox is listed. Otherwise close() would have missed this inbox
    // and its reader could wait forever.
    std::unique_lock lock(link_->mutex);
    if (link_->host == nullptr) return makeError("pubsub is closed");
    // Inboxes of subscriptions long gone are pruned here, so the list does not grow with each
    // subscribe.
    std::erase_if(link_->inboxes, [](const auto& weak) { return weak.expired(); });
    link_->inboxes.push_back(inbox);
  }
  return std::unique_ptr<TopicSubscription>(new TopicSubscription(inbox, link_, *id));
}

Status PubsubFacade::publish(const std::string& topic, ByteView data) {
  std::shared_lock lock(link_->mutex);
  if (link_->host == nullptr) return makeError(ErrorKind::kClosed, "pubsub is closed");
  // Stopped by itself once the host closed under it.
  if (link_->service->isStopped()) return makeError("pubsub is stopped");
  if (auto fits = link_->shape.check(topic, data.size()); !fits) return fits;
  // The data is copied, so the caller may reuse its buffer. The shared lock is held during the
  // wait for room, and a close() meanwhile waits too; the drain that makes room does not take this
  // lock.
  const auto pushed =
      link_->publishes.push({topic, Bytes(data.begin(), data.end())}, kPublishRoomWait);
  if (pushed == PublishQueue::Pushed::kFull) {
    return makeError("pubsub is busy: too much is waiting to be published");
  }
  if (pushed == PublishQueue::Pushed::kStartDrain) {
    // The captured pointers keep queue and service alive if close() comes before the drain runs;
    // it then finds the queue empty.
    boost::asio::post(link_->host->executor(), [link = link_, service = link_->service] {
      publishQueued(link->publishes, *service);
    });
  }
  return {};
}

bool PubsubFacade::isClosed() const {
  std::shared_lock lock(link_->mutex);
  return link_->host == nullptr;
}

Status PubsubFacade::close(std::chrono::milliseconds flushLimit) {
  std::unique_lock lock(link_->mutex);
  if (link_->host == nullptr) return {};
  // Cleared before the work runs, so a second close() returns at once with success. Calls that
  // arrive meanwhile wait for the lock, then find no host.
  HostFacade* host = std::exchange(link_->host, nullptr);
  // The service's last reference is dropped on the I/O thread, where it lives.
  auto stopped = host->run<bool>(
      [link = link_, service = std::exchange(link_->service, nullptr),
       flushLimit](std::shared_ptr<Host>) mutable -> Task<Result<bool>> {
        // Messages queued before close go out first, then everything waits
        // to be written.
        publishQueued(link->publishes, *service);
        co_await service->drainAndStop(flushLimit);
        service.reset();
        co_return true;
      },
      flushLimit + std::chrono::seconds(20));
  // Done even when the stop failed or timed out, so no reader stays blocked; the error is returned
  // only afterwards.
  for (auto& weak : link_->inboxes) {
    if (auto inbox = weak.lock()) inbox->close();
  }
  link_->inboxes.clear();
  if (!stopped) return stopped.error();
  return {};
}

}  // namespace p2p::pubsub
