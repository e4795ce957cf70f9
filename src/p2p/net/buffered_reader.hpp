// Reads a Stream through a fixed buffer so that small frame headers do not
// cost one read each. Use it only where one owner reads the stream to its
// end: bytes it has buffered are gone from the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/net/stream.hpp"

namespace p2p {

class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream, std::size_t capacity = 64 * 1024);

  // Bytes read from the stream and not yet consumed.
  ByteView buffered() const { return ByteView(buffer_).subspan(begin_, end_ - begin_); }
  void consume(std::size_t count);

  // Reads at least one more byte into the buffer; false at end of stream.
  // Fails when the buffer is already full of unconsumed bytes.
  Task<Result<bool>> fill();

  // Buffered bytes exist, or more arrive; false at end of stream with none.
  Task<Result<bool>> hasMore();

  // Takes exactly out.size() bytes; an end of stream before that is an error.
  Task<Status> readExact(std::span<std::uint8_t> out);

 private:
  Stream& stream_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace p2p
