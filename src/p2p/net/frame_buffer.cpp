#include "p2p/net/frame_buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>
#include <vector>

namespace p2p {

namespace {

// Sizes are rounded up to a power of two (at least 4 KiB) so that buffers of
// frames of similar size serve one another; each power is a class of its own.
constexpr std::size_t kSmallest = 4 * 1024;
constexpr std::size_t kClasses = std::bit_width(FrameBuffer::kLargestKept / kSmallest);

std::size_t classOf(std::size_t capacity) {
  return static_cast<std::size_t>(std::bit_width(capacity / kSmallest)) - 1;
}

// Set once this thread's pool is destroyed (at thread or process exit):
// buffers freed later go straight to the allocator.
thread_local bool poolGone = false;

struct Pool {
  std::array<std::vector<std::unique_ptr<std::uint8_t[]>>, kClasses> kept;
  std::size_t count = 0;
  std::size_t bytes = 0;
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
  if (Pool* kept = wanted <= kLargestKept ? pool() : nullptr) {
    auto& same = kept->kept[classOf(wanted)];
    if (!same.empty()) {
      data_ = std::move(same.back());
      same.pop_back();
      capacity_ = wanted;
      --kept->count;
      kept->bytes -= wanted;
      return;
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
  if (kept != nullptr && kept->count < kKeptBuffers && kept->bytes + capacity_ <= kKeptBytes) {
    kept->kept[classOf(capacity_)].push_back(std::move(data_));
    ++kept->count;
    kept->bytes += capacity_;
    capacity_ = 0;
    return;
  }
  data_.reset();
  capacity_ = 0;
}

}  // namespace p2p
