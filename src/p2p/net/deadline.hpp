// Time limits and cancellation for coroutines that cannot be interrupted:
// both work by running an action (usually resetting a stream or closing a
// socket) that makes the pending operation fail. withTimeout() puts the two
// together for the usual case of one awaited step under one limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "p2p/net/stream.hpp"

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

using CancelSlotPtr = std::shared_ptr<CancelSlot>;

// Awaits `task` under a time limit. When `limit` passes first, `abort` runs
// (it must make the task fail soon, usually by resetting its stream) and
// the task's failure becomes a kTimeout error "<what> timed out".
// Callers pass the task and the action as named variables: g++ 12
// mishandles temporaries inside a co_await expression.
template <typename T>
Task<Result<T>> withTimeout(boost::asio::any_io_executor executor,
                            std::chrono::steady_clock::duration limit, std::function<void()> abort,
                            std::string_view what, Task<Result<T>> task) {
  Deadline deadline(executor, limit, std::move(abort));
  Result<T> result = co_await std::move(task);
  if (!result.ok() && deadline.expired()) {
    co_return makeError(ErrorKind::kTimeout, std::string(what) + " timed out");
  }
  co_return result;
}

// Waits `duration`: a pause, with nothing to abort.
Task<void> pauseFor(boost::asio::any_io_executor executor,
                    std::chrono::steady_clock::duration duration);

// After a failed accept (usually out of file descriptors), a listener pauses
// this long instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{200};

// The usual abort action of withTimeout: reset the stream the task works on.
inline std::function<void()> resetOnExpiry(StreamPtr stream) {
  return [stream = std::move(stream)] { stream->reset(); };
}

}  // namespace p2p
