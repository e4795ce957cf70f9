#include "p2p/ping/ping.hpp"

#include <openssl/rand.h>

#include <array>

#include "p2p/net/deadline.hpp"

namespace p2p::ping {

namespace asio = boost::asio;

Task<Result<Rtt>> pingOnce(Stream& stream) {
  std::array<std::uint8_t, kPingSize> sent{};
  if (RAND_bytes(sent.data(), static_cast<int>(sent.size())) != 1) {
    co_return makeError("ping: no random bytes");
  }
  const auto start = std::chrono::steady_clock::now();
  if (auto written = co_await stream.write(sent); !written) {
    co_return makeError("ping: " + written.message());
  }
  std::array<std::uint8_t, kPingSize> echoed{};
  if (auto read = co_await readExact(stream, echoed); !read) {
    co_return makeError("ping: " + read.message());
  }
  if (echoed != sent) co_return makeError("ping: wrong echo");
  co_return std::chrono::steady_clock::now() - start;
}

namespace {

// Fills `block` with exactly kPingSize bytes. Returns false at a clean end of
// stream before the first byte; an end in the middle of a block is an error.
Task<Result<bool>> readBlock(Stream& stream, std::span<std::uint8_t> block) {
  std::size_t done = 0;
  while (done < block.size()) {
    auto n = co_await stream.readSome(block.subspan(done));
    if (!n) co_return n.error();
    if (*n == 0) {
      if (done == 0) co_return false;
      co_return makeError(ErrorKind::kClosed, "ping: stream ended inside a block");
    }
    done += *n;
  }
  co_return true;
}

}  // namespace

Task<Status> servePing(StreamPtr stream, asio::any_io_executor executor,
                       std::chrono::milliseconds idleTimeout) {
  std::array<std::uint8_t, kPingSize> block{};
  Status result;
  while (true) {
    // A block that does not come within idleTimeout ends the stream.
    Deadline idle(executor, idleTimeout, resetOnExpiry(stream));
    auto more = co_await readBlock(*stream, block);
    idle.cancel();
    if (!more) {
      result = idle.expired() ? makeError(ErrorKind::kTimeout, "ping: peer idle too long")
                              : Status(more.error());
      break;
    }
    if (!*more) {
      result = co_await stream->closeWrite();
      break;
    }
    if (auto written = co_await stream->write(block); !written) {
      result = written;
      break;
    }
  }
  if (!result) stream->reset();
  co_return result;
}

}  // namespace p2p::ping
