// Test helpers: connected TCP stream pairs on 127.0.0.1 and running a
// coroutine to completion on an io_context with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "p2p/net/tcp_stream.hpp"

namespace p2p::testing {

namespace asio = boost::asio;

struct SocketPair {
  asio::ip::tcp::socket dialer;
  asio::ip::tcp::socket listener;
};

// Two connected sockets over loopback.
inline SocketPair socketPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket dialer(io);
  dialer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket listener(io);
  acceptor.accept(listener);
  return {std::move(dialer), std::move(listener)};
}

struct StreamPair {
  std::shared_ptr<TcpStream> dialer;
  std::shared_ptr<TcpStream> listener;
};

inline StreamPair streamPair(asio::io_context& io) {
  auto sockets = socketPair(io);
  return {std::make_shared<TcpStream>(std::move(sockets.dialer)),
          std::make_shared<TcpStream>(std::move(sockets.listener))};
}

namespace detail {
template <typename T>
Task<void> storeResult(Task<T> task, std::shared_ptr<std::optional<T>> result) {
  result->emplace(co_await std::move(task));
}
}  // namespace detail

// Starts `task` in the background; its result appears in the optional.
// (co_spawn itself wants default-constructible results, which Result is not.)
template <typename T>
std::shared_ptr<std::optional<T>> spawnTask(const asio::any_io_executor& executor, Task<T> task) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(executor, detail::storeResult(std::move(task), result),
                 [](std::exception_ptr error) {
                   if (error) ADD_FAILURE() << "task threw";
                 });
  return result;
}

// Runs `task` on `io` until it finishes; fails the test and returns nullopt
// when it takes longer than `limit` or io runs dry first.
template <typename T>
std::optional<T> runTask(asio::io_context& io, Task<T> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto result = spawnTask(io.get_executor(), std::move(task));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!result->has_value() && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (!result->has_value()) ADD_FAILURE() << "task did not finish in time";
  return std::move(*result);
}

// Lets background work run for a while (e.g. to see that it stops).
inline void runFor(asio::io_context& io, std::chrono::milliseconds duration) {
  io.restart();
  io.run_for(duration);
}

// Deterministic test payload.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes data(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return data;
}

// Reads until end of stream, at most `limit` bytes.
inline Task<Result<Bytes>> readAll(StreamPtr stream, std::size_t limit = 64 << 20) {
  Bytes all;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n) co_return n.error();
    if (*n == 0) co_return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (all.size() > limit) co_return makeError("more data than expected");
  }
}

}  // namespace p2p::testing
