/*
 * Implements one stream on top of its session: writes are cut into frames for the session's
 * writer, and incoming data is kept in the stream's core. The session's count of unread bytes is
 * raised when data arrives and lowered when it is read or discarded, which also wakes a delivery
 * waiting for room.
 */
#include "p2p/mplex/mplex_stream.hpp"

#include <algorithm>

#include "p2p/mplex/mplex_session.hpp"

namespace p2p::mplex {

MplexStream::MplexStream(std::shared_ptr<MplexSession> session, std::uint64_t id, bool initiator)
    : MuxedStream(session->executor_),
      session_(std::move(session)),
      id_(id),
      initiator_(initiator) {}

Flag MplexStream::ownFlag(Flag initiatorFlag) const {
  if (initiator_) return initiatorFlag;
  // Each receiver flag is one below its initiator flag: 2 becomes 1, 4 becomes 3, 6 becomes 5.
  // kNewStream has no such partner and must not be passed.
  return static_cast<Flag>(static_cast<std::uint8_t>(initiatorFlag) - 1);
}

Task<Status> MplexStream::write(ByteView data) {
  auto self = shared_from_this();
  std::size_t offset = 0;
  while (offset < data.size()) {
    // Tested for each piece, since the stream may be closed or reset while sendData() is
    // suspended. A 2.5 MiB write goes out as 1, 1 and 0.5 MiB, so a failure can leave part of it
    // sent.
    if (auto refused = core_.writeRefusal()) co_return *refused;
    const std::size_t size = std::min(data.size() - offset, kMaxMessageSize);
    Bytes frame = encodeFrame(id_, ownFlag(Flag::kMessageInitiator), data.subspan(offset, size));
    auto queued = co_await session_->writer_->sendData(std::move(frame));
    if (!queued) co_return queued.error();
    offset += size;
  }
  if (auto failed = core_.failure()) co_return *failed;
  co_return Status{};
}

bool MplexStream::sendFin() {
  return session_->sendControl(id_, ownFlag(Flag::kCloseInitiator));
}

void MplexStream::forget() {
  session_->forgetStream(*this);
}

void MplexStream::reset() {
  resetWithError("stream reset");
}

void MplexStream::resetWithError(const std::string& reason) {
  // Read before the reset, which may discard the buffer; the amount is needed to correct the
  // session's count.
  const std::size_t held = core_.buffered();
  if (!core_.reset(makeError(ErrorKind::kReset, reason))) return;
  released(held);
  session_->sendControl(id_, ownFlag(Flag::kResetInitiator));
  forget();
}

void MplexStream::onData(Bytes payload) {
  // Counted before the core gets the data, so that a read cannot subtract bytes not yet added.
  session_->buffered_ += payload.size();
  core_.onData(std::move(payload));
}

void MplexStream::onRemoteReset() {
  const std::size_t held = core_.buffered();
  core_.onRemoteReset();
  released(held);
}

void MplexStream::released(std::size_t bytes) {
  session_->buffered_ -= bytes;
  session_->drained_.notifyAll();
}

}  // namespace p2p::mplex
