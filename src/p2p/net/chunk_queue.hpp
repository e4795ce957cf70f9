// Received bytes kept in the chunks they arrived in and read out in order,
// without copying them into one growing buffer. A large chunk may sit in a
// pooled frame buffer (at least 4 KiB), a small one in bytes of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>

#include "p2p/common/bytes.hpp"
#include "p2p/net/frame_buffer.hpp"

namespace p2p {

class ChunkQueue {
 public:
  void push(Bytes chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    chunks_.push_back(Chunk{std::move(chunk), {}, 0});
  }
  // The first `size` bytes of `buffer`.
  void push(FrameBuffer buffer, std::size_t size) {
    if (size == 0) return;
    size_ += size;
    chunks_.push_back(Chunk{{}, std::move(buffer), size});
  }

  // Copies up to out.size() bytes to out and drops them; returns how many.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && !chunks_.empty()) {
      const Chunk& front = chunks_.front();
      const std::size_t count = std::min(out.size() - copied, front.size() - frontOffset_);
      std::memcpy(out.data() + copied, front.data() + frontOffset_, count);
      copied += count;
      frontOffset_ += count;
      if (frontOffset_ == front.size()) {
        chunks_.pop_front();
        frontOffset_ = 0;
      }
    }
    size_ -= copied;
    return copied;
  }

  void clear() {
    chunks_.clear();
    frontOffset_ = 0;
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Chunk {
    Bytes bytes;          // a small chunk
    FrameBuffer pooled;   // or a large one, of `pooledSize` bytes
    std::size_t pooledSize = 0;
    const std::uint8_t* data() const { return pooled ? pooled.data() : bytes.data(); }
    std::size_t size() const { return pooled ? pooledSize : bytes.size(); }
  };
  std::deque<Chunk> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already taken
  std::size_t size_ = 0;
};

}  // namespace p2p
