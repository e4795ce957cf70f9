// Runs coroutines to completion on one io_context with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "p2p/net/stream.hpp"

namespace p2p::testing {

namespace detail {
template <typename T>
Task<void> storeResult(Task<T> task, std::shared_ptr<std::optional<T>> result) {
  result->emplace(co_await std::move(task));
}
}  // namespace detail

// Starts `task` in the background; its result appears in the optional.
template <typename T>
std::shared_ptr<std::optional<T>> spawnTask(boost::asio::io_context& io, Task<T> task) {
  auto result = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, detail::storeResult(std::move(task), result),
                        [](std::exception_ptr error) {
                          if (error) ADD_FAILURE() << "task threw";
                        });
  return result;
}

// Completes once a spawned task's result is there.
template <typename T>
Task<bool> untilDone(std::shared_ptr<std::optional<T>> result) {
  while (!result->has_value()) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
  co_return true;
}

inline void spawnDetached(boost::asio::io_context& io, Task<void> task) {
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (error) ADD_FAILURE() << "background task threw";
  });
}

// Runs io until `task` finishes; nullopt (and a test failure) when it takes
// longer than `limit`.
template <typename T>
std::optional<T> runTask(boost::asio::io_context& io, Task<T> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto result = spawnTask(io, std::move(task));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!result->has_value() && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (!result->has_value()) ADD_FAILURE() << "task did not finish in time";
  return std::move(*result);
}

}  // namespace p2p::testing
