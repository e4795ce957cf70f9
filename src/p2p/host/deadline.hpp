// Time limits and cancellation for coroutines that cannot be interrupted:
// both work by running an action (usually resetting a stream or closing a
// socket) that makes the pending operation fail.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace p2p {

// Runs `onExpiry` once if still alive after `limit`. Destroying or
// cancelling it first disarms it.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    std::function<void()> onExpiry;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// Where the steps of a long operation register how to abort them. cancel()
// runs every registered action, innermost first, and runs at once any
// action registered later.
class CancelSlot {
 public:
  // Registers `abort` while the guard lives; guards nest.
  class Scope {
   public:
    Scope(CancelSlot& slot, std::function<void()> abort);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CancelSlot& slot_;
    bool registered_ = false;
  };

  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  std::vector<std::function<void()>> aborts_;
  bool cancelled_ = false;
};

}  // namespace p2p
