/*
 * Carries plaintext over an insecure stream as length-prefixed, encrypted and authenticated
 * frames. Reads take one frame at a time, through readFrame() when they may wait or readFrameNow()
 * when they may not, and hand out its plaintext piece by piece between frameOffset_ and frameEnd_.
 * Until expected_ has been matched against the first plaintext received, no data reaches the
 * caller. Writes pass a gate one after another. The first failure is kept in failure_ and ends
 * both directions.
 */
#include "p2p/secio/secure_stream.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "p2p/secio/length_prefix.hpp"

namespace p2p::secio {

namespace {

// A frame's buffer starts at most this big (room for our own largest frames)
// and doubles as the bytes of a larger one arrive, so an announced length
// alone costs no memory. Buffers are not initialised: only pages that bytes
// arrive in become resident.
constexpr std::size_t kFirstFrameStep = kMaxPlaintextPerFrame + 64;

}  // namespace

SecureStream::SecureStream(StreamPtr insecure, FrameCipher outgoing, FrameCipher incoming)
    : insecure_(std::move(insecure)),
      reader_(*insecure_),
      outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)) {}

SecureStream::~SecureStream() = default;

// Later errors do not replace the first one, so the returned status may differ from the error
// passed in.
Status SecureStream::fail(Error error) {
  if (!failure_) failure_ = std::move(error);
  dropFrame();
  insecure_->reset();
  return *failure_;
}

// Equal offsets mean that no plaintext is left, which is what the read methods test before
// fetching a frame.
void SecureStream::dropFrame() {
  frame_.release();
  frameOffset_ = 0;
  frameEnd_ = 0;
}

// Returns false when the stream ends before a prefix starts. Errors are only returned here;
// readPlaintext() turns them into a lasting failure.
Task<Result<bool>> SecureStream::readFrame() {
  auto more = co_await reader_.hasMore();
  if (!more) co_return more.error();
  if (!*more) co_return false;
  if (auto prefix = co_await reader_.readExact(lengthPrefix_); !prefix) {
    if (prefix.error().kind != ErrorKind::kClosed) co_return prefix.error();
    co_return makeError(ErrorKind::kClosed, "secio: stream ended inside a length prefix");
  }
  const std::size_t size = prefixedLength(lengthPrefix_);
  if (size > kMaxFrameSize) {
    co_return makeError(ErrorKind::kLimit, "secio: frame of " + std::to_string(size) +
                                               " bytes exceeds the limit of " +
                                               std::to_string(kMaxFrameSize));
  }
  FrameBuffer buffer(std::min(size, kFirstFrameStep));
  std::size_t filled = 0;
  // With a first step of S, a frame of 5S bytes is read up to S, 2S, 4S and then 5S, each larger
  // buffer taking over the bytes so far.
  while (filled < size) {
    if (filled == buffer.capacity()) {
      FrameBuffer larger(std::min(size, 2 * buffer.capacity()));
      std::memcpy(larger.data(), buffer.data(), filled);
      buffer = std::move(larger);
    }
    const std::size_t target = std::min(size, buffer.capacity());
    auto status = co_await reader_.readExact(std::span(buffer.data() + filled, target - filled));
    if (!status) {
      co_return makeError(status.error().kind, "secio: truncated frame: " + status.message());
    }
    filled = target;
  }
  auto plaintext = incoming_.openInPlace(std::span(buffer.data(), size));
  if (!plaintext) co_return plaintext.error();
  // Kept only after the MAC was accepted. frameEnd_ is the plaintext size, so the MAC behind it is
  // never handed out.
  frame_ = std::move(buffer);
  frameOffset_ = 0;
  frameEnd_ = *plaintext;
  co_return true;
}

// A false result leaves the buffered bytes unconsumed for readFrame(), except when decryption
// fails: then the stream has failed for good.
bool SecureStream::readFrameNow() {
  if (failure_) return false;
  if (reader_.availableNow() < lengthPrefix_.size()) return false;
  const ByteView buffered = reader_.buffered();
  const std::size_t size = prefixedLength(buffered);
  // A frame larger than the reader's buffer, or an oversized one, takes the
  // way that waits (and reports it).
  if (size > kMaxFrameSize || buffered.size() < lengthPrefix_.size() + size) return false;
  FrameBuffer buffer(size);
  // Copied out before consume() gives the reader's bytes up, since decryption works in place and
  // the plaintext must outlive them.
  std::memcpy(buffer.data(), buffered.data() + lengthPrefix_.size(), size);
  reader_.consume(lengthPrefix_.size() + size);
  auto plaintext = incoming_.openInPlace(std::span(buffer.data(), size));
  if (!plaintext) {
    (void)fail(plaintext.error());
    return false;
  }
  frame_ = std::move(buffer);
  frameOffset_ = 0;
  frameEnd_ = *plaintext;
  return true;
}

// Zero can mean nothing buffered, a failure or a nonce still to be checked; readSome() is the call
// that tells these apart.
std::size_t SecureStream::readAvailable(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || failure_ || !expected_.empty()) return 0;
  if (frameOffset_ == frameEnd_) {
    dropFrame();
    if (!readFrameNow()) return 0;
  }
  const std::size_t n = std::min(buffer.size(), frameEnd_ - frameOffset_);
  std::memcpy(buffer.data(), frame_.data() + frameOffset_, n);
  frameOffset_ += n;
  if (frameOffset_ == frameEnd_) dropFrame();
  return n;
}

// Reads through readPlaintext(), as readSome() would come back here. The nonce may be spread over
// several frames, and plaintext following it in the same frame stays there for the next read.
Task<Status> SecureStream::checkExpected() {
  Bytes received(expected_.size());
  std::size_t got = 0;
  while (got < received.size()) {
    auto n = co_await readPlaintext(std::span(received).subspan(got));
    if (!n) co_return makeError(n.error().kind, "secio: no nonce from the remote: " + n.message());
    if (*n == 0) co_return fail(makeError("secio: no nonce from the remote: stream ended"));
    got += *n;
  }
  // Compares in constant time, so the duration does not tell how many bytes matched.
  if (CRYPTO_memcmp(received.data(), expected_.data(), expected_.size()) != 0) {
    co_return fail(makeError("secio: remote sent back the wrong nonce"));
  }
  // An empty expected_ marks the check as done and opens readAvailable() too.
  expected_.clear();
  co_return Status{};
}

Task<Result<std::size_t>> SecureStream::readSome(std::span<std::uint8_t> buffer) {
  // Refused because a result of zero bytes stands for the end of the stream.
  if (buffer.empty()) co_return makeError("secio: read into an empty buffer");
  if (!expected_.empty()) {
    auto checked = co_await checkExpected();
    if (!checked) co_return checked.error();
  }
  co_return co_await readPlaintext(buffer);
}

Task<Result<std::size_t>> SecureStream::readPlaintext(std::span<std::uint8_t> buffer) {
  // Loops because a frame may carry no plaintext, and returning zero for it would look like the
  // end.
  while (frameOffset_ == frameEnd_) {
    if (failure_) co_return *failure_;
    dropFrame();
    auto more = co_await readFrame();
    // If reset() ran during the wait, fail() gives back that earlier error instead of the read's.
    if (!more) co_return fail(more.error()).error();
    if (!*more) co_return std::size_t{0};
  }
  const std::size_t n = std::min(buffer.size(), frameEnd_ - frameOffset_);
  std::memcpy(buffer.data(), frame_.data() + frameOffset_, n);
  frameOffset_ += n;
  if (frameOffset_ == frameEnd_) dropFrame();
  co_return n;
}

Task<Status> SecureStream::write(ByteView data) {
  // Held until all chunks are out: frames of two writers must not interleave, and the running
  // cipher counter has to advance in the order the frames are sent.
  auto pass = co_await writeGate_.enter();
  const std::size_t macBytes = outgoing_.macSize();
  while (!data.empty()) {
    // Checked for each chunk, since a read or reset() can fail the stream while a write is
    // suspended.
    if (failure_) co_return *failure_;
    ByteView chunk = data.first(std::min(data.size(), kMaxPlaintextPerFrame));
    data = data.subspan(chunk.size());
    // Length prefix, then the ciphertext written straight behind it, then the MAC.
    const std::size_t body = chunk.size() + macBytes;
    FrameBuffer wire(4 + body);
    std::uint8_t* out = wire.data();
    // A chunk of 100 bytes with a 32-byte MAC announces 132 and takes 136 bytes on the wire.
    out[0] = static_cast<std::uint8_t>(body >> 24);
    out[1] = static_cast<std::uint8_t>(body >> 16);
    out[2] = static_cast<std::uint8_t>(body >> 8);
    out[3] = static_cast<std::uint8_t>(body);
    auto sealed = outgoing_.sealInto(chunk, std::span(out + 4, body));
    if (!sealed) co_return fail(sealed.error());
    auto status = co_await insecure_->write(ByteView(out, 4 + body));
    // A partly written frame leaves the peer out of step: nothing more can go.
    if (!status) co_return fail(status.error());
  }
  co_return Status{};
}

Task<Status> SecureStream::closeWrite() {
  // Waits for a running write(), so the closing cannot cut its remaining frames off.
  auto pass = co_await writeGate_.enter();
  if (failure_) co_return *failure_;
  co_return co_await insecure_->closeWrite();
}

void SecureStream::reset() {
  // An earlier failure stays the reported one; otherwise later reads and writes return this error.
  if (!failure_) failure_ = makeError(ErrorKind::kReset, "secio: stream reset");
  dropFrame();
  insecure_->reset();
}

}  // namespace p2p::secio
