/*
 * Passes messages from the router to a coroutine waiting in next(), with the signal waking it on
 * each accepted message and on closing.
 */
#include "p2p/pubsub/subscription.hpp"

namespace p2p::pubsub {

bool LocalInbox::offer(ReceivedMessage message) {
  if (closed_ || !inbox_.offer(std::move(message))) return false;
  signal_.notifyAll();
  return true;
}

void LocalInbox::close() {
  closed_ = true;
  signal_.notifyAll();
}

Task<Result<ReceivedMessage>> LocalInbox::next() {
  while (inbox_.empty() && !closed_) co_await signal_.wait();
  if (auto item = inbox_.take()) co_return std::move(*item);
  co_return makeError(ErrorKind::kClosed, "subscription closed");
}

void Subscription::cancel() {
  inbox_->close();
  // Emptied before the call, so a second cancel(), such as the destructor's, does not run it
  // again.
  if (auto onCancel = std::exchange(onCancel_, nullptr)) onCancel();
}

}  // namespace p2p::pubsub
