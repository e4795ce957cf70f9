// The one byte-stream interface of the stack. A TCP socket, a secured channel
// and a multiplexed stream all look like this, so every layer stacks on any
// other. Everything runs on the stack's single I/O thread; no locks needed.
#pragma once

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p {

template <typename T>
using Task = boost::asio::awaitable<T>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and buffer.size() bytes; 0 means the peer closed its
  // write side (end of stream). buffer must not be empty.
  virtual Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) = 0;
  // Writes all of data, or fails.
  virtual Task<Status> write(ByteView data) = 0;
  // Half-close: this side writes no more; reading goes on.
  virtual Task<Status> closeWrite() = 0;
  // Abort both directions now; pending and later operations fail.
  virtual void reset() = 0;
  // Waits until a read would not wait (bytes, the end of the stream or an
  // error are there), so that a reader can take its buffer only then. A
  // stream that cannot tell answers false at once.
  virtual Task<bool> waitReadable() { co_return false; }
  // Copies bytes that are here already, without waiting or a system call:
  // 0 when none are (a read then tells whether more will come). Layers that
  // keep whole frames hand them on this way without a coroutine each.
  virtual std::size_t readAvailable(std::span<std::uint8_t>) { return 0; }
  // Takes all of `data` to send if it can without waiting (room in the
  // muxer's window and queue), as a write would; false, with nothing taken,
  // when it cannot (write then waits for room) or when write would fail.
  virtual bool writeNow(ByteView) { return false; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Fills buffer completely; an end of stream before that is an error.
Task<Status> readExact(Stream& stream, std::span<std::uint8_t> buffer);

}  // namespace p2p
