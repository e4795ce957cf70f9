// A waitable event for coroutines on the stack's single I/O thread. Boost 1.74
// has no channels, so waiting is built on a timer that never expires by
// itself and is cancelled to wake its waiters.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "p2p/net/stream.hpp"

namespace p2p {

class AsyncSignal {
 public:
  explicit AsyncSignal(const boost::asio::any_io_executor& executor);
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  // Wakes every coroutine waiting now; later waits are not affected, so
  // callers re-check their condition in a loop around wait().
  void notifyAll();

  // Suspends until the next notifyAll(). The signal must outlive the wait.
  Task<void> wait();

  // As wait(), but gives up at `deadline`; false when the deadline passed.
  Task<bool> waitUntil(std::chrono::steady_clock::time_point deadline);

  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<AsyncSignal*> self_;  // expires with the signal (for late alarms)
};

}  // namespace p2p
