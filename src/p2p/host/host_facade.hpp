// The host for application threads. The facade owns the stack's one I/O
// thread and the host living on it; each call posts its work to that thread
// and waits for the answer, never longer than its time limit. Any number of
// threads may call at once. Calls made on the I/O thread itself are refused
// (waiting there would wait forever); code running there uses host().
#pragma once

// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/ping/ping.hpp"

namespace p2p {

class HostFacade {
 public:
  // Starts the I/O thread and creates the host on it (listening at once).
  static Result<std::unique_ptr<HostFacade>> start(HostConfig config);
  // Closes the host and joins the I/O thread. Must not run on the I/O thread.
  ~HostFacade();
  HostFacade(const HostFacade&) = delete;
  HostFacade& operator=(const HostFacade&) = delete;

  const PeerId& peerId() const { return peerId_; }
  Result<std::vector<Multiaddr>> listenAddresses();
  // The peers with an open connection, and their number, as the I/O thread
  // last reported them (it does so as connections come and go): answered
  // here, without a visit to that thread. Once closing: an error, and 0.
  Result<std::vector<PeerId>> connectedPeers();
  std::size_t connectedPeerCount() const;
  bool isConnected(const PeerId& peer) const;
  // As Host::connect: returns once the identify exchange on the new
  // connection has ended, or the dial failed. A peer already connected is
  // answered at once, as the host would.
  Status connect(const PeerId& peer, std::vector<Multiaddr> addresses);
  // As connect, but gives up as soon as `stop` is requested (the dial itself
  // runs on and ends by its own limits).
  Status connect(const PeerId& peer, std::vector<Multiaddr> addresses, std::stop_token stop);
  Result<ping::Rtt> ping(const PeerId& peer);
  // Closes the host, lets the I/O thread finish and joins it. Later calls
  // fail. Idempotent; refused on the I/O thread.
  Status close();
  // True from the moment close() begins: work queued for the host since is
  // to be dropped, not tried.
  bool isClosing() const { return closing_.load(); }

  // For parts of the stack that run on the I/O thread (pubsub).
  boost::asio::any_io_executor executor() const { return io_->get_executor(); }
  std::shared_ptr<Host> host() const { return host_; }  // use only on the I/O thread
  bool onIoThread() const { return std::this_thread::get_id() == ioThread_.load(); }

  // Runs `work` on the I/O thread and waits up to `limit` for its result.
  template <typename T>
  Result<T> run(std::function<Task<Result<T>>(std::shared_ptr<Host>)> work,
                std::chrono::milliseconds limit, std::stop_token stop = {});

 private:
  HostFacade();
  // On the I/O thread, for each peer connected or gone.
  void noteConnection(const HostEvent& event);

  std::unique_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<Host> host_;
  PeerId peerId_;
  HostTimeouts timeouts_;
  std::thread thread_;
  std::atomic<std::thread::id> ioThread_;
  std::future<void> ioFinished_;
  std::mutex mutex_;  // guards stopping_ against posting
  bool stopping_ = false;
  std::atomic<bool> closing_{false};
  mutable std::mutex connectedMutex_;
  std::unordered_set<PeerId> connected_;  // guarded by connectedMutex_
};

namespace detail {

// The answer to one facade call, set once on the I/O thread. The caller
// sleeps until it is set, its stop is requested or its time is up, woken at
// once by either of the first two: never poll, since every look costs a
// wake-up and a time slice on a busy machine (docs/scaling.md).
template <typename T>
class CallAnswer {
 public:
  void set(Result<T> value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
  }
  // Empty when `stop` was requested or `deadline` passed first.
  std::optional<Result<T>> waitUntil(std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop, deadline, [this] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<Result<T>> value_;
};

// Answers "host is closed" for work dropped unanswered (the I/O thread
// stopped with it queued or suspended).
template <typename T>
class AnswerOnDrop {
 public:
  explicit AnswerOnDrop(std::shared_ptr<CallAnswer<T>> answer) : answer_(std::move(answer)) {}
  AnswerOnDrop(AnswerOnDrop&& other) noexcept : answer_(std::move(other.answer_)) {}
  AnswerOnDrop& operator=(AnswerOnDrop&&) = delete;
  ~AnswerOnDrop() {
    if (answer_) answer_->set(makeError(ErrorKind::kClosed, "host is closed"));
  }
  CallAnswer<T>& operator*() const { return *answer_; }

 private:
  std::shared_ptr<CallAnswer<T>> answer_;
};

}  // namespace detail

template <typename T>
Result<T> HostFacade::run(std::function<Task<Result<T>>(std::shared_ptr<Host>)> work,
                          std::chrono::milliseconds limit, std::stop_token stop) {
  if (onIoThread()) return makeError("host facade called on the I/O thread");
  auto answer = std::make_shared<detail::CallAnswer<T>>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !host_) return makeError(ErrorKind::kClosed, "host is closed");
    boost::asio::co_spawn(
        *io_,
        [host = host_, work = std::move(work),
         guard = detail::AnswerOnDrop<T>(answer)]() -> Task<void> {
          auto result = co_await work(host);
          (*guard).set(std::move(result));
        },
        [answer](std::exception_ptr error) {
          if (error) answer->set(makeError("host task failed with an exception"));
        });
  }
  if (auto result = answer->waitUntil(std::chrono::steady_clock::now() + limit, stop)) {
    return std::move(*result);
  }
  if (stop.stop_requested()) return makeError(ErrorKind::kCancelled, "host call cancelled");
  return makeError(ErrorKind::kTimeout, "host call timed out");
}

}  // namespace p2p
