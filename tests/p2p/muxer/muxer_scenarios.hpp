// Coroutines shared by the muxer tests: an echo service over accepted streams
// and clients that check what comes back.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "p2p/muxer/loopback.hpp"
#include "p2p/muxer/muxed_connection.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p::testing {

// Echoes one stream until its end, then half-closes.
inline Task<void> echoStream(StreamPtr stream) {
  std::vector<std::uint8_t> buffer(32 * 1024);
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n || *n == 0) break;
    auto sent = co_await stream->write(ByteView(buffer).first(*n));
    if (!sent) co_return;
  }
  (void)co_await stream->closeWrite();
}

// Accepts streams until the connection ends and echoes each.
inline Task<void> echoService(MuxedConnectionPtr connection) {
  while (true) {
    auto stream = co_await connection->acceptStream();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echoStream(*stream), asio::detached);
  }
}

inline Task<void> writeAndClose(StreamPtr stream, Bytes data) {
  auto sent = co_await stream->write(data);
  if (sent) (void)co_await stream->closeWrite();
}

struct Tally {
  explicit Tally(const asio::any_io_executor& executor) : changed(executor) {}
  int done = 0;
  int good = 0;
  std::string firstError;
  AsyncSignal changed;
};

// Opens a stream, sends `data` while reading the echo, checks it.
inline Task<void> echoClient(MuxedConnectionPtr connection, Bytes data,
                             std::shared_ptr<Tally> tally) {
  std::string error;
  auto stream = co_await connection->openStream();
  if (!stream) {
    error = "open: " + stream.message();
  } else {
    asio::co_spawn(co_await asio::this_coro::executor, writeAndClose(*stream, data),
                   asio::detached);
    auto echoed = co_await readAll(*stream);
    if (!echoed) {
      error = "read: " + echoed.message();
    } else if (*echoed != data) {
      error = "echo differs: " + std::to_string(echoed->size()) + " of " +
              std::to_string(data.size()) + " bytes";
    }
  }
  ++tally->done;
  if (error.empty()) {
    ++tally->good;
  } else if (tally->firstError.empty()) {
    tally->firstError = error;
  }
  tally->changed.notifyAll();
}

// Runs `count` echo clients at once; payload i has size sizeOf(i).
template <typename SizeOf>
Task<std::shared_ptr<Tally>> manyEchoClients(MuxedConnectionPtr connection, int count,
                                             SizeOf sizeOf) {
  auto executor = co_await asio::this_coro::executor;
  auto tally = std::make_shared<Tally>(executor);
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor,
                   echoClient(connection, pattern(sizeOf(i), static_cast<std::uint8_t>(i)), tally),
                   asio::detached);
  }
  while (tally->done < count) co_await tally->changed.wait();
  co_return tally;
}

}  // namespace p2p::testing
