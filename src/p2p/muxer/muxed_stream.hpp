// What the stream classes of every muxer share: the StreamCore, reads through
// it, closing our side, and the peer's FIN. The muxer's own stream class
// sends its frames and keeps its flow control, through the hooks below.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "p2p/muxer/stream_core.hpp"
#include "p2p/net/async_queue.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::muxer {

class MuxedStream : public Stream, public std::enable_shared_from_this<MuxedStream> {
 public:
  // Reads what the peer sent; the muxer hears of every byte read (onRead).
  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) final;
  std::size_t readAvailable(std::span<std::uint8_t> buffer) final;
  // Our FIN, once; the session lets go of the stream if the peer's came too.
  Task<Status> closeWrite() final;
  // Reset by either side.
  bool isReset() const { return core_.isReset(); }

 protected:
  explicit MuxedStream(const boost::asio::any_io_executor& executor) : core_(executor) {}

  // The peer's FIN, from the session's frame reader; the session lets go of
  // the stream if ours went out too.
  void onRemoteClose();

  // `bytes` left the read buffer: room the muxer may give back to the peer.
  virtual void onRead(std::size_t bytes) = 0;
  // Sends our FIN; false when the connection is gone.
  virtual bool sendFin() = 0;
  // Lets the session drop the stream (finished both ways, or reset).
  virtual void forget() = 0;

  StreamCore core_;
};

// The next stream the peer opened that is not reset already (it may be reset
// while it waits to be accepted); nullopt once `backlog` is closed.
template <typename MuxerStream>
Task<std::optional<std::shared_ptr<MuxerStream>>> nextLiveStream(
    AsyncQueue<std::shared_ptr<MuxerStream>>& backlog) {
  while (true) {
    auto next = co_await backlog.pop();
    if (!next || !(*next)->isReset()) co_return next;
  }
}

}  // namespace p2p::muxer
