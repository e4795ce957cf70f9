// The single writer of a multiplexed connection. Every stream and the frame
// reader queue whole frames here; one loop writes them in order, batching what
// piled up into one write. Data waits for room, control frames never wait (the
// reader must not block on the peer's reading, or two busy peers deadlock).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "p2p/net/async_signal.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
 public:
  struct Limits {
    // sendData waits while this many bytes are queued.
    std::size_t dataHighWater = 1024 * 1024;
    // Queued frames are joined into writes of at most this many bytes (a
    // single larger frame still goes alone). Under a flow-controlled muxer
    // keep it well below the receive window: a secured connection seals each
    // write as one frame, and the peer can hand back window only once the
    // whole frame has arrived.
    std::size_t maxBatchBytes = 256 * 1024;
    // sendControl refuses beyond this: the peer is not reading.
    std::size_t hardLimit = 8 * 1024 * 1024;
  };
  using FailureHandler = std::function<void(const std::string&)>;

  // Starts the write loop over `connection`. `onFailure` runs once if a write
  // fails or control frames overflow; never after shutdown() or abort().
  static std::shared_ptr<FrameWriter> start(const boost::asio::any_io_executor& executor,
                                            StreamPtr connection, Limits limits,
                                            FailureHandler onFailure);

  // Queues a control frame without waiting. False once closed or overflowing
  // (the failure handler has then been told).
  bool sendControl(Bytes frame);

  // Queues a data frame, first waiting while too much is queued.
  Task<Status> sendData(Bytes frame);
  // Queues a data frame if that needs no wait; false (nothing queued) if
  // it would have to wait or the writer is closed.
  bool sendDataNow(Bytes& frame);

  // Writes what is queued, then resets the connection; after `grace` it
  // resets it regardless. Later frames are refused.
  void shutdown(std::chrono::milliseconds grace);

  // Drops what is queued and resets the connection now.
  void abort();

  // A muxer whose flow control allows it (the peer's windows have grown)
  // may join larger writes later on.
  void setMaxBatchBytes(std::size_t bytes) { limits_.maxBatchBytes = bytes; }
  std::size_t maxBatchBytes() const { return limits_.maxBatchBytes; }

  bool isOpen() const { return open_; }
  std::size_t queuedBytes() const { return queuedBytes_; }

  FrameWriter(const boost::asio::any_io_executor& executor, StreamPtr connection, Limits limits,
              FailureHandler onFailure);

 private:
  Task<void> run();
  void fail(const std::string& reason);
  void finish();

  StreamPtr connection_;
  Limits limits_;
  FailureHandler onFailure_;
  std::deque<Bytes> frames_;
  std::size_t queuedBytes_ = 0;
  bool open_ = true;      // frames accepted
  bool closing_ = false;  // flush then stop
  bool finished_ = false;
  AsyncSignal work_;  // frames queued or closing
  AsyncSignal room_;  // queue shrank or writer stopped
  boost::asio::steady_timer graceTimer_;
};

}  // namespace p2p
