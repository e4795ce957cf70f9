// Loopback TCP pairs, bounded coroutine runs and a wire-tampering stream for
// the secio tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "p2p/net/tcp_stream.hpp"

namespace p2p::secio::testing {

namespace asio = boost::asio;

// Two connected TCP streams on 127.0.0.1.
inline std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> loopbackPair(
    asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  return {std::make_shared<TcpStream>(std::move(client)),
          std::make_shared<TcpStream>(std::move(server))};
}

inline Task<void> countDone(Task<void> task, int& remaining) {
  co_await std::move(task);
  --remaining;
}

// Runs the tasks side by side; false (and a test failure) if they do not all
// finish within the limit.
inline bool runAll(asio::io_context& io, std::vector<Task<void>> tasks,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  int remaining = static_cast<int>(tasks.size());
  for (auto& task : tasks)
    asio::co_spawn(io, countDone(std::move(task), remaining), asio::detached);
  io.run_for(limit);
  io.restart();
  EXPECT_EQ(remaining, 0) << "tasks did not finish in time";
  return remaining == 0;
}

// Passes everything through, but flips one bit of the chosen write (counted
// from 0) at the chosen distance from its end.
class TamperStream final : public Stream {
 public:
  explicit TamperStream(StreamPtr inner) : inner_(std::move(inner)) {}

  void flipOnWrite(int writeIndex, std::size_t fromEnd) {
    target_ = writeIndex;
    fromEnd_ = fromEnd;
  }
  // Raw bytes straight onto the wire, bypassing any layer above.
  Task<Status> writeRaw(ByteView data) { return inner_->write(data); }

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    return inner_->readSome(buffer);
  }
  Task<Status> write(ByteView data) override {
    if (writes_++ != target_ || data.size() <= fromEnd_) return inner_->write(data);
    copy_.assign(data.begin(), data.end());
    copy_[copy_.size() - 1 - fromEnd_] ^= 0x01;
    return inner_->write(copy_);
  }
  Task<Status> closeWrite() override { return inner_->closeWrite(); }
  void reset() override { inner_->reset(); }

 private:
  StreamPtr inner_;
  int writes_ = 0;
  int target_ = -1;
  std::size_t fromEnd_ = 0;
  Bytes copy_;
};

}  // namespace p2p::secio::testing
