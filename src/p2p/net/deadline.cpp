/*
 * Runs actions that make pending operations fail, either when a timer passes or when someone
 * cancels. A Deadline and its timer handler share one State, where an empty onExpiry means
 * disarmed or already fired. A CancelSlot keeps a stack of aborts that nested Scopes push and pop.
 */
#include "p2p/net/deadline.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace p2p {

Deadline::Deadline(const boost::asio::any_io_executor& executor,
                   std::chrono::steady_clock::duration limit, std::function<void()> onExpiry)
    : state_(std::make_shared<State>(State{std::move(onExpiry), false})), timer_(executor) {
  timer_.expires_after(limit);
  // The handler holds state and not this, so it may still run after the Deadline is gone.
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || !state->onExpiry) return;
    state->expired = true;
    auto action = std::exchange(state->onExpiry, nullptr);
    action();
  });
}

Task<void> pauseFor(boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

Deadline::~Deadline() {
  cancel();
}

void Deadline::cancel() {
  // Cleared as well as cancelling the timer, because a handler already queued with success can no
  // longer be cancelled.
  state_->onExpiry = nullptr;
  timer_.cancel();
}

CancelSlot::Scope::Scope(CancelSlot& slot, std::function<void()> abort) : slot_(slot) {
  if (slot_.cancelled_) {
    abort();
    return;
  }
  slot_.aborts_.push_back(std::move(abort));
  registered_ = true;
}

CancelSlot::Scope::~Scope() {
  if (registered_ && !slot_.aborts_.empty()) slot_.aborts_.pop_back();
}

void CancelSlot::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Taken out before running, so Scopes that end later find aborts_ empty and pop nothing.
  auto aborts = std::exchange(aborts_, {});
  for (auto it = aborts.rbegin(); it != aborts.rend(); ++it) (*it)();
}

}  // namespace p2p
