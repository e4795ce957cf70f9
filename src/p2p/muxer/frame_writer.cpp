#include "p2p/muxer/frame_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace p2p {

namespace asio = boost::asio;

FrameWriter::FrameWriter(const asio::any_io_executor& executor, StreamPtr connection, Limits limits,
                         FailureHandler onFailure)
    : connection_(std::move(connection)),
      limits_(limits),
      onFailure_(std::move(onFailure)),
      work_(executor),
      room_(executor),
      graceTimer_(executor) {}

std::shared_ptr<FrameWriter> FrameWriter::start(const asio::any_io_executor& executor,
                                                StreamPtr connection, Limits limits,
                                                FailureHandler onFailure) {
  auto writer =
      std::make_shared<FrameWriter>(executor, std::move(connection), limits, std::move(onFailure));
  // The callable keeps the writer alive until the loop has started and taken
  // its own reference; the loop may start after the caller dropped it.
  asio::co_spawn(
      executor, [writer] { return writer->run(); }, asio::detached);
  return writer;
}

bool FrameWriter::sendControl(Bytes frame) {
  if (!open_) return false;
  // Data frames count toward this limit too, as does a batch still being written.
  if (queuedBytes_ + frame.size() > limits_.hardLimit) {
    fail("peer does not read: write queue overflow");
    return false;
  }
  queuedBytes_ += frame.size();
  frames_.push_back(std::move(frame));
  work_.notifyAll();
  return true;
}

Task<Status> FrameWriter::sendData(Bytes frame) {
  auto self = shared_from_this();
  while (open_ && queuedBytes_ >= limits_.dataHighWater) co_await room_.wait();
  if (!open_) co_return makeError(ErrorKind::kClosed, "connection closed");
  queuedBytes_ += frame.size();
  frames_.push_back(std::move(frame));
  work_.notifyAll();
  co_return Status{};
}

bool FrameWriter::sendDataNow(Bytes& frame) {
  if (!open_ || queuedBytes_ >= limits_.dataHighWater) return false;
  queuedBytes_ += frame.size();
  frames_.push_back(std::move(frame));
  work_.notifyAll();
  return true;
}

void FrameWriter::shutdown(std::chrono::milliseconds grace) {
  if (!open_) return;
  open_ = false;
  closing_ = true;
  onFailure_ = nullptr;
  room_.notifyAll();
  work_.notifyAll();
  graceTimer_.expires_after(grace);
  graceTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // When the flush ends before the grace period, finish cancels the timer and this runs with an
    // error.
    if (!ec) self->finish();
  });
}

void FrameWriter::abort() {
  onFailure_ = nullptr;
  open_ = false;
  finish();
}

void FrameWriter::fail(const std::string& reason) {
  // Taking the handler out first lets it run at most once, and it then finds the writer already
  // closed.
  auto handler = std::move(onFailure_);
  onFailure_ = nullptr;
  open_ = false;
  finish();
  if (handler) handler(reason);
}

void FrameWriter::finish() {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  frames_.clear();
  queuedBytes_ = 0;
  graceTimer_.cancel();
  connection_->reset();
  room_.notifyAll();
  work_.notifyAll();
}

Task<void> FrameWriter::run() {
  auto self = shared_from_this();
  while (!finished_) {
    if (frames_.empty()) {
      if (closing_) break;
      co_await work_.wait();
      continue;
    }
    Bytes batch = std::move(frames_.front());
    frames_.pop_front();
    // With a 256 KiB limit, queued frames of 200, 50 and 10 KiB give one write of 250 KiB, and the
    // third waits for the next.
    while (!frames_.empty() && batch.size() + frames_.front().size() <= limits_.maxBatchBytes) {
      batch.insert(batch.end(), frames_.front().begin(), frames_.front().end());
      frames_.pop_front();
    }
    auto written = co_await connection_->write(batch);
    // finish has already zeroed queuedBytes_ by now, so subtracting the batch would wrap it
    // around.
    if (finished_) break;
    queuedBytes_ -= batch.size();
    room_.notifyAll();
    if (!written) {
      fail("write failed: " + written.message());
      break;
    }
  }
  finish();
}

}  // namespace p2p
