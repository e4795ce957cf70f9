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
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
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
  Result<std::vector<PeerId>> connectedPeers();
  // As Host::connect: returns once the identify exchange on the new
  // connection has ended, or the dial failed.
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
};

template <typename T>
Result<T> HostFacade::run(std::function<Task<Result<T>>(std::shared_ptr<Host>)> work,
                          std::chrono::milliseconds limit, std::stop_token stop) {
  if (onIoThread()) return makeError("host facade called on the I/O thread");
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !host_) return makeError(ErrorKind::kClosed, "host is closed");
    boost::asio::co_spawn(
        *io_,
        [host = host_, work = std::move(work), promise]() -> Task<void> {
          auto result = co_await work(host);
          promise->set_value(std::move(result));
        },
        [promise](std::exception_ptr error) {
          if (!error) return;
          try {
            promise->set_value(makeError("host task failed with an exception"));
          } catch (const std::future_error&) {  // value already set
          }
        });
  }
  // A future cannot be woken by a stop request, so a stoppable wait looks
  // again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto slice = stop.stop_possible() ? std::chrono::milliseconds(20) : limit;
  while (answer.wait_for(std::min<std::chrono::steady_clock::duration>(
             slice, deadline - std::chrono::steady_clock::now())) != std::future_status::ready) {
    if (stop.stop_requested()) return makeError(ErrorKind::kCancelled, "host call cancelled");
    if (std::chrono::steady_clock::now() >= deadline)
      return makeError(ErrorKind::kTimeout, "host call timed out");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the I/O thread stopped before answering
    return makeError(ErrorKind::kClosed, "host is closed");
  }
}

}  // namespace p2p
