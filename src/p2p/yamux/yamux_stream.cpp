#include "p2p/yamux/yamux_stream.hpp"

#include <algorithm>

#include "p2p/yamux/yamux_session.hpp"

namespace p2p::yamux {

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id, bool outbound)
    : session_(std::move(session)),
      id_(id),
      outbound_(outbound),
      recvWindow_(kInitialWindow),
      windowSize_(kInitialWindow),
      windowEpoch_(std::chrono::steady_clock::now()),
      sendWindow_(kInitialWindow),
      readable_(session_->executor_),
      writable_(session_->executor_) {}

Task<Result<std::size_t>> YamuxStream::readSome(std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  if (buffer.empty()) co_return makeError("read into an empty buffer");
  while (received_.empty() && !remoteClosed_ && !resetDone_ && !sessionClosed_) {
    co_await readable_.wait();
  }
  if (resetDone_) co_return error_;
  if (received_.empty()) {
    if (remoteClosed_) co_return std::size_t{0};
    co_return error_;
  }
  const std::size_t copied = received_.take(buffer);
  unannounced_ += static_cast<std::uint32_t>(copied);
  // Give window back in halves, not per read, to keep update frames rare;
  // a window used up fast grows with the update.
  if (unannounced_ >= windowSize_ / 2 && !remoteClosed_ && !sessionClosed_) {
    const std::uint32_t size = session_->nextReceiveWindow(windowSize_, windowEpoch_);
    const std::uint32_t delta = unannounced_ + (size - windowSize_);
    if (session_->sendControl(FrameType::kWindowUpdate, 0, id_, delta)) {
      recvWindow_ += delta;
      windowSize_ = size;
      unannounced_ = 0;
    }
  }
  co_return copied;
}

Task<Status> YamuxStream::write(ByteView data) {
  auto self = shared_from_this();
  std::size_t offset = 0;
  while (offset < data.size()) {
    while (sendWindow_ == 0 && !resetDone_ && !sessionClosed_ && !localClosed_) {
      co_await writable_.wait();
    }
    if (resetDone_ || sessionClosed_) co_return error_;
    if (localClosed_) co_return makeError(ErrorKind::kClosed, "stream closed for writing");
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(
        {data.size() - offset, sendWindow_, session_->config_.maxFramePayload}));
    sendWindow_ -= size;
    Bytes frame = encodeFrame({FrameType::kData, 0, id_, size}, data.subspan(offset, size));
    auto queued = co_await session_->writer_->sendData(std::move(frame));
    if (!queued) co_return queued.error();
    offset += size;
  }
  if (resetDone_ || sessionClosed_) co_return error_;
  co_return Status{};
}

Task<Status> YamuxStream::closeWrite() {
  auto self = shared_from_this();
  if (resetDone_ || sessionClosed_) co_return error_;
  if (localClosed_) co_return Status{};
  localClosed_ = true;
  writable_.notifyAll();
  if (!session_->sendControl(FrameType::kWindowUpdate, flags::kFin, id_)) {
    co_return makeError(ErrorKind::kClosed, "connection closed");
  }
  if (isFinished()) session_->forgetStream(*this);
  co_return Status{};
}

void YamuxStream::reset() {
  if (resetDone_ || sessionClosed_ || isFinished()) return;
  resetDone_ = true;
  error_ = makeError(ErrorKind::kReset, "stream reset");
  received_.clear();
  session_->sendControl(FrameType::kWindowUpdate, flags::kRst, id_);
  session_->forgetStream(*this);
  wake();
}

void YamuxStream::onData(Bytes payload) {
  recvWindow_ -= static_cast<std::uint32_t>(payload.size());
  received_.push(std::move(payload));
  readable_.notifyAll();
}

void YamuxStream::onWindowUpdate(std::uint32_t delta) {
  sendWindow_ += delta;
  writable_.notifyAll();
}

void YamuxStream::onRemoteClose() {
  remoteClosed_ = true;
  readable_.notifyAll();
}

void YamuxStream::onRemoteReset() {
  resetDone_ = true;
  error_ = makeError(ErrorKind::kReset, "stream reset by peer");
  received_.clear();
  wake();
}

void YamuxStream::onSessionClosed(const std::string& reason) {
  sessionClosed_ = true;
  error_ = makeError(ErrorKind::kClosed, reason.empty() ? "connection closed" : reason);
  wake();
}

void YamuxStream::wake() {
  readable_.notifyAll();
  writable_.notifyAll();
}

}  // namespace p2p::yamux
