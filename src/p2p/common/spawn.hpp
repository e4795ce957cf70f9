// Starts a detached coroutine on the I/O thread. An exception escaping it is
// a bug; it is reported through the log hook instead of being lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "p2p/common/log_hook.hpp"

namespace p2p {

inline void spawnDetached(const boost::asio::any_io_executor& executor,
                          boost::asio::awaitable<void> task, LogHook log, std::string what) {
  boost::asio::co_spawn(executor, std::move(task),
                        [log = std::move(log), what = std::move(what)](std::exception_ptr error) {
                          if (!error) return;
                          std::string text = "unknown exception";
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            text = e.what();
                          } catch (...) {
                          }
                          if (log) log(LogLevel::kError, what + ": " + text);
                        });
}

}  // namespace p2p
