// The state every muxed stream keeps, whatever its wire format: the bytes
// received and not yet read, which ways are closed, and the error reads and
// writes return once the stream has failed. The muxer's own stream class
// sends its frames and keeps its flow control; this core says what a read, a
// write, a close or a reset may do now. No I/O of its own.
//
// A stream is open until our FIN (closeWrite) and the peer's FIN
// (onRemoteClose) have both happened: then it is finished. A reset either way
// fails it at once and drops what was buffered (kReset); the session's close
// fails it too (kClosed) but leaves what was buffered readable.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/chunk_queue.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::muxer {

class StreamCore {
 public:
  explicit StreamCore(const boost::asio::any_io_executor& executor);

  // Waits until bytes are buffered, the peer's FIN came or the stream
  // failed; then moves up to buffer.size() bytes. 0 once the peer's FIN came
  // and everything before it was read; the stream's error after a reset, or
  // after the session's close once the buffer is empty.
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer);
  // What is buffered now, without waiting; 0 when nothing is (or the
  // stream was reset: read says so).
  std::size_t readAvailable(std::span<std::uint8_t> buffer) {
    return resetDone_ ? 0 : received_.take(buffer);
  }

  // The error a write must return now: the stream's failure, or kClosed
  // after our FIN; nullopt while writing may go on.
  std::optional<Error> writeRefusal() const;
  // The stream's failure (reset or closed session), if any.
  std::optional<Error> failure() const;

  // Our FIN: false when it was given already (nothing to send then).
  bool closeWrite();
  // Our reset because of `why`: false when the stream already failed or is
  // finished (no reset frame then); true when the caller sends one. Wakes
  // every waiting reader.
  bool reset(Error why);

  // What the session's frame reader hands on.
  void onData(Bytes payload);
  void onData(FrameBuffer payload, std::size_t size);
  void onRemoteClose();
  void onRemoteReset();
  void onSessionClosed(const std::string& reason);

  bool localClosed() const { return localClosed_; }
  bool remoteClosed() const { return remoteClosed_; }
  bool isReset() const { return resetDone_; }
  bool failed() const { return resetDone_ || sessionClosed_; }
  bool finished() const { return resetDone_ || (localClosed_ && remoteClosed_); }
  // Bytes received and not yet read.
  std::size_t buffered() const { return received_.size(); }

 private:
  void fail(Error why);

  ChunkQueue received_;
  bool localClosed_ = false;    // our FIN went out
  bool remoteClosed_ = false;   // the peer's FIN came
  bool resetDone_ = false;      // reset either way
  bool sessionClosed_ = false;  // the connection under the session ended
  Error error_;                 // why the stream failed
  AsyncSignal readable_;
};

}  // namespace p2p::muxer
