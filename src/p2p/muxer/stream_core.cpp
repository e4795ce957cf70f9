#include "p2p/muxer/stream_core.hpp"

#include <utility>

namespace p2p::muxer {

StreamCore::StreamCore(const boost::asio::any_io_executor& executor) : readable_(executor) {}

Task<Result<std::size_t>> StreamCore::read(std::span<std::uint8_t> buffer) {
  // A result of 0 means end of stream, so an empty buffer must not produce it.
  if (buffer.empty()) co_return makeError("read into an empty buffer");
  while (received_.empty() && !remoteClosed_ && !failed()) co_await readable_.wait();
  if (resetDone_) co_return error_;
  // The peer's FIN is checked before the error, so a session that closes after the FIN still reads
  // as a normal end.
  if (received_.empty()) {
    if (remoteClosed_) co_return std::size_t{0};
    co_return error_;
  }
  co_return received_.take(buffer);
}

std::optional<Error> StreamCore::writeRefusal() const {
  if (failed()) return error_;
  if (localClosed_) return makeError(ErrorKind::kClosed, "stream closed for writing");
  return std::nullopt;
}

std::optional<Error> StreamCore::failure() const {
  if (failed()) return error_;
  return std::nullopt;
}

bool StreamCore::closeWrite() {
  if (localClosed_) return false;
  localClosed_ = true;
  return true;
}

bool StreamCore::reset(Error why) {
  if (failed() || finished()) return false;
  resetDone_ = true;
  fail(std::move(why));
  received_.clear();
  return true;
}

void StreamCore::onData(Bytes payload) {
  received_.push(std::move(payload));
  readable_.notifyAll();
}

void StreamCore::onData(FrameBuffer payload, std::size_t size) {
  received_.push(std::move(payload), size);
  readable_.notifyAll();
}

void StreamCore::onRemoteClose() {
  remoteClosed_ = true;
  readable_.notifyAll();
}

void StreamCore::onRemoteReset() {
  resetDone_ = true;
  received_.clear();
  fail(makeError(ErrorKind::kReset, "stream reset by peer"));
}

void StreamCore::onSessionClosed(const std::string& reason) {
  sessionClosed_ = true;
  fail(makeError(ErrorKind::kClosed, reason.empty() ? "connection closed" : reason));
}

void StreamCore::fail(Error why) {
  error_ = std::move(why);
  readable_.notifyAll();
}

}  // namespace p2p::muxer
