// Reads a Stream through a buffer so that small frame headers do not cost one
// read each. Use it only where one owner reads the stream to its end: bytes it
// has buffered are gone from the stream. The buffer exists only while it holds
// bytes (it comes from the thread's pool of frame buffers): a reader waiting
// on an idle stream holds no memory beyond itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/net/frame_buffer.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream, std::size_t capacity = 16 * 1024);

  // Bytes read from the stream and not yet consumed.
  ByteView buffered() const { return ByteView(buffer_.data() + begin_, end_ - begin_); }
  void consume(std::size_t count);

  // Reads at least one more byte into the buffer; false at end of stream.
  // Fails when the buffer is already full of unconsumed bytes.
  Task<Result<bool>> fill() { return fillBuffer(false); }

  // Buffered bytes exist, or more arrive; false at end of stream with none.
  Task<Result<bool>> hasMore();

  // Takes exactly out.size() bytes; an end of stream before that is an error.
  Task<Status> readExact(std::span<std::uint8_t> out);

  // Without waiting (no coroutine): the bytes buffered once the stream's
  // ready bytes (Stream::readAvailable) are taken in, up to the buffer's
  // capacity; and taking or skipping exactly `count` of them when that many
  // are there (false, and nothing taken, otherwise).
  std::size_t availableNow();
  bool readExactNow(std::span<std::uint8_t> out);
  bool skipNow(std::size_t count);

  // Bytes of buffer allocated now (0 when nothing is buffered).
  std::size_t allocatedBytes() const { return buffer_ ? buffer_.capacity() : 0; }

 private:
  // `midway`: bytes are owed right now (the rest of a unit already begun),
  // so an empty reader takes its buffer at once rather than first waiting
  // for the stream with none.
  Task<Result<bool>> fillBuffer(bool midway);

  Stream& stream_;
  std::size_t capacity_;
  FrameBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace p2p
