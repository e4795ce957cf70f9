// Link delays for nodes on loopback. Each link of the relay is a port on
// 127.0.0.1 that accepts one connection and joins it to a target address;
// every chunk read from either side is written to the other exactly
// `oneWay` after it was read, in order. A node that dials the port instead
// of the target then talks to it over a link of twice `oneWay` round trip
// (the bytes are relayed untouched, so secio still checks the target's
// key). Closes go through (a FIN after the bytes before it, an error at
// once). The relay runs on its own thread and I/O context.
#pragma once

// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/common/result.hpp"

namespace bench {

class DelayRelay {
 public:
  DelayRelay();
  ~DelayRelay();  // stop()
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // A new port that takes one connection and relays it to `target` with
  // `oneWay` of delay in each direction.
  p2p::Result<std::uint16_t> open(const boost::asio::ip::tcp::endpoint& target,
                                  std::chrono::nanoseconds oneWay);

  // How much later than due the chunks were written: the relay's own delay
  // (its thread waiting for a core), on top of the one it is asked for.
  struct Lateness {
    std::uint64_t chunks = 0;
    double meanMs = 0;
    double maxMs = 0;
  };
  Lateness lateness() const;
  void resetLateness();  // from here on (not exact while chunks flow)

  // Closes every link and joins the thread. Idempotent.
  void stop();

 private:
  struct Link;
  struct Direction;
  boost::asio::awaitable<void> relay(std::shared_ptr<Link> link,
                                     boost::asio::ip::tcp::endpoint target);
  boost::asio::awaitable<void> read(std::shared_ptr<Link> link, Direction& direction);
  boost::asio::awaitable<void> write(std::shared_ptr<Link> link, Direction& direction);
  void late(std::chrono::steady_clock::duration by);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::weak_ptr<Link>> links_;  // touched on the relay's thread only
  std::atomic<std::uint64_t> chunks_{0};
  std::atomic<std::int64_t> lateSumNs_{0};
  std::atomic<std::int64_t> lateMaxNs_{0};
};

}  // namespace bench
