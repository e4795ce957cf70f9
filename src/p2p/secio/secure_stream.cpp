#include "p2p/secio/secure_stream.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/secio/length_prefix.hpp"

namespace p2p::secio {

SecureStream::SecureStream(StreamPtr insecure, FrameCipher outgoing, FrameCipher incoming)
    : insecure_(std::move(insecure)),
      outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)) {}

SecureStream::~SecureStream() = default;

Status SecureStream::fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
  insecure_->reset();
  return makeError(*failure_);
}

Task<Result<std::size_t>> SecureStream::readSome(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return makeError("secio: read into an empty buffer");
  while (plaintextOffset_ == plaintext_.size()) {
    if (failure_) co_return makeError(*failure_);
    auto frame = co_await readLengthPrefixed(*insecure_, kMaxFrameSize);
    if (!frame) co_return fail(frame.message()).error();
    if (!*frame) co_return std::size_t{0};
    auto plaintext = incoming_.open(**frame);
    if (!plaintext) co_return fail(plaintext.message()).error();
    plaintext_ = std::move(*plaintext);
    plaintextOffset_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), plaintext_.size() - plaintextOffset_);
  std::memcpy(buffer.data(), plaintext_.data() + plaintextOffset_, n);
  plaintextOffset_ += n;
  if (plaintextOffset_ == plaintext_.size()) {
    plaintext_ = Bytes();
    plaintextOffset_ = 0;
  }
  co_return n;
}

Task<Status> SecureStream::write(ByteView data) {
  auto pass = co_await writeGate_.enter();
  while (!data.empty()) {
    if (failure_) co_return makeError(*failure_);
    ByteView chunk = data.first(std::min(data.size(), kMaxPlaintextPerFrame));
    data = data.subspan(chunk.size());
    auto sealed = outgoing_.seal(chunk);
    if (!sealed) co_return fail(sealed.message());
    Bytes wire = withLengthPrefix(*sealed);
    auto status = co_await insecure_->write(wire);
    // A partly written frame leaves the peer out of step: nothing more can go.
    if (!status) co_return fail(status.message());
  }
  co_return Status{};
}

Task<Status> SecureStream::closeWrite() {
  auto pass = co_await writeGate_.enter();
  if (failure_) co_return makeError(*failure_);
  co_return co_await insecure_->closeWrite();
}

void SecureStream::reset() {
  if (!failure_) failure_ = "secio: stream reset";
  plaintext_ = Bytes();
  plaintextOffset_ = 0;
  insecure_->reset();
}

}  // namespace p2p::secio
