// Large short-lived buffers for frames on their way through the stack (a
// secio frame read or sealed). Busy connections take and give back one per
// frame; a few given back are kept per thread for the next frame, so that
// the allocator neither maps nor returns pages (and faults them in again) for
// every frame, while an idle connection holds none. Each thread keeps at
// most kKeptBuffers, of at most kLargestKept bytes each and kKeptBytes in
// all: enough for the buffers of a burst on many connections at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace p2p {

class FrameBuffer {
 public:
  static constexpr std::size_t kKeptBuffers = 64;
  static constexpr std::size_t kLargestKept = 2 * 1024 * 1024;
  static constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;

  FrameBuffer() = default;
  // At least `size` bytes, not initialised.
  explicit FrameBuffer(std::size_t size);
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  // Goes back to this thread's pool (or to the allocator).
  ~FrameBuffer() { release(); }

  std::uint8_t* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

}  // namespace p2p
