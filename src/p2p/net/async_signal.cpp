#include "p2p/net/async_signal.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p {

namespace asio = boost::asio;

AsyncSignal::AsyncSignal(const asio::any_io_executor& executor)
    : executor_(executor),
      timer_(executor, asio::steady_timer::time_point::max()),
      self_(std::make_shared<AsyncSignal*>(this)) {}

void AsyncSignal::notifyAll() {
  timer_.cancel();
}

Task<void> AsyncSignal::wait() {
  boost::system::error_code ec;  // always operation_aborted: that is the wake-up
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<bool> AsyncSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  asio::steady_timer alarm(executor_, deadline);
  // The alarm only touches the signal when it really fires; once cancelled
  // below (or destroyed) its handler sees operation_aborted and does nothing.
  // A firing already queued when the wait ends may run after the signal is
  // gone, so it reaches the signal only through a weak reference.
  alarm.async_wait(
      [alive = std::weak_ptr<AsyncSignal*>(self_)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto signal = alive.lock()) (*signal)->notifyAll();
      });
  co_await wait();
  alarm.cancel();
  co_return std::chrono::steady_clock::now() < deadline;
}

}  // namespace p2p
