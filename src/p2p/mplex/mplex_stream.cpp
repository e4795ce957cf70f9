#include "p2p/mplex/mplex_stream.hpp"

#include <algorithm>

#include "p2p/mplex/mplex_session.hpp"

namespace p2p::mplex {

MplexStream::MplexStream(std::shared_ptr<MplexSession> session, std::uint64_t id, bool initiator)
    : session_(std::move(session)),
      id_(id),
      initiator_(initiator),
      readable_(session_->executor_) {}

Flag MplexStream::ownFlag(Flag initiatorFlag) const {
  if (initiator_) return initiatorFlag;
  return static_cast<Flag>(static_cast<std::uint8_t>(initiatorFlag) - 1);
}

Task<Result<std::size_t>> MplexStream::readSome(std::span<std::uint8_t> buffer) {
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
  session_->buffered_ -= copied;
  session_->drained_.notifyAll();
  co_return copied;
}

Task<Status> MplexStream::write(ByteView data) {
  auto self = shared_from_this();
  std::size_t offset = 0;
  while (offset < data.size()) {
    if (resetDone_ || sessionClosed_) co_return error_;
    if (localClosed_) co_return makeError(ErrorKind::kClosed, "stream closed for writing");
    const std::size_t size = std::min(data.size() - offset, kMaxMessageSize);
    Bytes frame = encodeFrame(id_, ownFlag(Flag::kMessageInitiator), data.subspan(offset, size));
    auto queued = co_await session_->writer_->sendData(std::move(frame));
    if (!queued) co_return queued.error();
    offset += size;
  }
  if (resetDone_ || sessionClosed_) co_return error_;
  co_return Status{};
}

Task<Status> MplexStream::closeWrite() {
  auto self = shared_from_this();
  if (resetDone_ || sessionClosed_) co_return error_;
  if (localClosed_) co_return Status{};
  localClosed_ = true;
  if (!session_->sendControl(id_, ownFlag(Flag::kCloseInitiator))) {
    co_return makeError(ErrorKind::kClosed, "connection closed");
  }
  if (isFinished()) session_->forgetStream(*this);
  co_return Status{};
}

void MplexStream::reset() {
  resetWithError("stream reset");
}

void MplexStream::resetWithError(const std::string& reason) {
  if (resetDone_ || sessionClosed_ || isFinished()) return;
  resetDone_ = true;
  error_ = makeError(ErrorKind::kReset, reason);
  dropBuffer();
  session_->sendControl(id_, ownFlag(Flag::kResetInitiator));
  session_->forgetStream(*this);
  wake();
}

void MplexStream::onData(Bytes payload) {
  session_->buffered_ += payload.size();
  received_.push(std::move(payload));
  readable_.notifyAll();
}

void MplexStream::onRemoteClose() {
  remoteClosed_ = true;
  readable_.notifyAll();
}

void MplexStream::onRemoteReset() {
  resetDone_ = true;
  error_ = makeError(ErrorKind::kReset, "stream reset by peer");
  dropBuffer();
  wake();
}

void MplexStream::onSessionClosed(const std::string& reason) {
  sessionClosed_ = true;
  error_ = makeError(ErrorKind::kClosed, reason.empty() ? "connection closed" : reason);
  wake();
}

void MplexStream::dropBuffer() {
  session_->buffered_ -= received_.size();
  received_.clear();
  session_->drained_.notifyAll();
}

void MplexStream::wake() {
  readable_.notifyAll();
}

}  // namespace p2p::mplex
