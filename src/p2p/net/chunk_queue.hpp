// Received bytes kept in the chunks they arrived in and read out in order,
// without copying them into one growing buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>

#include "p2p/common/bytes.hpp"

namespace p2p {

class ChunkQueue {
 public:
  void push(Bytes chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }

  // Copies up to out.size() bytes to out and drops them; returns how many.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && !chunks_.empty()) {
      const Bytes& front = chunks_.front();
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
  std::deque<Bytes> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already taken
  std::size_t size_ = 0;
};

}  // namespace p2p
