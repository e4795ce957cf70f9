#include "p2p/yamux/yamux_stream.hpp"

#include <algorithm>

#include "p2p/yamux/yamux_session.hpp"

namespace p2p::yamux {

// session_ is initialised before writable_, which must use the member because the parameter has
// been moved from by then.
YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id, bool outbound)
    : MuxedStream(session->executor_),
      session_(std::move(session)),
      id_(id),
      outbound_(outbound),
      recvWindow_(kInitialWindow),
      windowSize_(kInitialWindow),
      windowEpoch_(std::chrono::steady_clock::now()),
      sendWindow_(kInitialWindow),
      writable_(session_->executor_) {}

void YamuxStream::onRead(std::size_t bytes) {
  unannounced_ += static_cast<std::uint32_t>(bytes);
  // Give window back in halves, not per read, to keep update frames rare;
  // a window used up fast grows with the update.
  if (unannounced_ >= windowSize_ / 2 && !core_.remoteClosed() && !core_.failed()) {
    const std::uint32_t size = session_->nextReceiveWindow(windowSize_, windowEpoch_);
    // With a 262144 window, 131072 consumed and a doubling to 524288, delta is 131072 + 262144 =
    // 393216.
    const std::uint32_t delta = unannounced_ + (size - windowSize_);
    if (session_->sendControl(FrameType::kWindowUpdate, 0, id_, delta)) {
      recvWindow_ += delta;
      windowSize_ = size;
      unannounced_ = 0;
    }
  }
}

Task<Status> YamuxStream::write(ByteView data) {
  auto self = shared_from_this();
  std::size_t offset = 0;
  while (offset < data.size()) {
    while (sendWindow_ == 0 && !core_.writeRefusal()) co_await writable_.wait();
    if (auto refused = core_.writeRefusal()) co_return *refused;
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(
        {data.size() - offset, sendWindow_, session_->config_.maxFramePayload}));
    // Taken before the suspension below, so another write cannot spend the same window.
    sendWindow_ -= size;
    Bytes frame = encodeFrame({FrameType::kData, 0, id_, size}, data.subspan(offset, size));
    auto queued = co_await session_->writer_->sendData(std::move(frame));
    if (!queued) co_return queued.error();
    offset += size;
  }
  // The stream may have failed while the last frame was being queued. Empty data skips the loop
  // and reaches only this test.
  if (auto failed = core_.failure()) co_return *failed;
  co_return Status{};
}

bool YamuxStream::writeNow(ByteView data) {
  if (data.empty() || core_.writeRefusal() || data.size() > sendWindow_ ||
      data.size() > session_->config_.maxFramePayload) {
    return false;
  }
  const auto size = static_cast<std::uint32_t>(data.size());
  Bytes frame = encodeFrame({FrameType::kData, 0, id_, size}, data);
  if (!session_->writer_->sendDataNow(frame)) return false;
  sendWindow_ -= size;
  return true;
}

bool YamuxStream::sendFin() {
  writable_.notifyAll();  // a write waiting for window gives up now
  return session_->sendControl(FrameType::kWindowUpdate, flags::kFin, id_);
}

void YamuxStream::forget() {
  session_->forgetStream(*this);
}

void YamuxStream::reset() {
  if (!core_.reset(makeError(ErrorKind::kReset, "stream reset"))) return;
  session_->sendControl(FrameType::kWindowUpdate, flags::kRst, id_);
  forget();
  writable_.notifyAll();
}

void YamuxStream::onData(Bytes payload) {
  recvWindow_ -= static_cast<std::uint32_t>(payload.size());
  core_.onData(std::move(payload));
}

void YamuxStream::onData(FrameBuffer payload, std::size_t size) {
  recvWindow_ -= static_cast<std::uint32_t>(size);
  core_.onData(std::move(payload), size);
}

void YamuxStream::onWindowUpdate(std::uint32_t delta) {
  sendWindow_ += delta;
  writable_.notifyAll();
}

void YamuxStream::onRemoteReset() {
  core_.onRemoteReset();
  writable_.notifyAll();
}

void YamuxStream::onSessionClosed(const std::string& reason) {
  core_.onSessionClosed(reason);
  writable_.notifyAll();
}

}  // namespace p2p::yamux
