// A Stream for the muxer and negotiation fuzz targets: reads hand out the
// fuzz input in pieces of varying size (so frames straddle reads), each after
// a yield to the scheduler so that other coroutines interleave; writes are
// swallowed.
#pragma once

// clang-format off
#include <utility>  // before asio: boost 1.74 awaitable.hpp uses std::exchange
// clang-format on
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "p2p/net/stream.hpp"

namespace fuzzing {

class FeedStream final : public p2p::Stream {
 public:
  FeedStream(boost::asio::any_io_executor executor, p2p::Bytes input)
      : executor_(std::move(executor)), input_(std::move(input)) {}

  p2p::Task<p2p::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    if (reset_) co_return p2p::makeError("reset");
    const std::size_t left = input_.size() - offset_;
    // Piece sizes follow the data itself: 1 to 4096 bytes.
    const std::size_t piece = left == 0 ? 0 : 1 + (input_[offset_] * 37u + reads_++ * 11u) % 4096;
    const std::size_t n = std::min({buffer.size(), left, piece});
    if (n > 0) std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  p2p::Task<p2p::Status> write(p2p::ByteView data) override {
    if (reset_) co_return p2p::makeError("reset");
    written_ += data.size();
    co_return p2p::Status{};
  }
  p2p::Task<p2p::Status> closeWrite() override { co_return p2p::Status{}; }
  void reset() override { reset_ = true; }

 private:
  boost::asio::any_io_executor executor_;
  p2p::Bytes input_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
  std::size_t written_ = 0;
  bool reset_ = false;
};

// Reads a stream to its end, answering a little on the way.
inline p2p::Task<void> drainStream(p2p::StreamPtr stream) {
  std::uint8_t buffer[2048];
  std::size_t total = 0;
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n || *n == 0) break;
    total += *n;
    if (total < 4096) {
      auto sent = co_await stream->write(p2p::ByteView(buffer, *n));
      if (!sent) break;
    }
  }
  (void)co_await stream->closeWrite();
}

}  // namespace fuzzing
