#include "p2p/net/frame_buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace p2p {

namespace {

// Sizes are rounded up to a power of two (at least 4 KiB) so that buffers of
// frames of similar size serve one another.
constexpr std::size_t kSmallest = 4 * 1024;

// Set once this thread's pool is destroyed (at thread or process exit):
// buffers freed later go straight to the allocator.
thread_local bool poolGone = false;

struct Pool {
  std::array<std::unique_ptr<std::uint8_t[]>, FrameBuffer::kKeptBuffers> data;
  std::array<std::size_t, FrameBuffer::kKeptBuffers> capacity{};
  std::size_t bytes = 0;  // kept now
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { poolGone = true; }
};

Pool* pool() {
  if (poolGone) return nullptr;
  thread_local Pool threadPool;
  return &threadPool;
}

}  // namespace

FrameBuffer::FrameBuffer(std::size_t size) {
  const std::size_t wanted = std::bit_ceil(std::max(size, kSmallest));
  if (Pool* kept = pool()) {
    for (std::size_t i = 0; i < kKeptBuffers; ++i) {
      if (kept->data[i] && kept->capacity[i] == wanted) {
        data_ = std::move(kept->data[i]);
        capacity_ = wanted;
        kept->capacity[i] = 0;
        kept->bytes -= wanted;
        return;
      }
    }
  }
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
  capacity_ = wanted;
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FrameBuffer::release() {
  if (!data_) return;
  Pool* kept = capacity_ <= kLargestKept ? pool() : nullptr;
  if (kept != nullptr && kept->bytes + capacity_ <= kKeptBytes) {
    for (std::size_t i = 0; i < kKeptBuffers; ++i) {
      if (!kept->data[i]) {
        kept->data[i] = std::move(data_);
        kept->capacity[i] = capacity_;
        kept->bytes += capacity_;
        capacity_ = 0;
        return;
      }
    }
  }
  data_.reset();
  capacity_ = 0;
}

}  // namespace p2p
