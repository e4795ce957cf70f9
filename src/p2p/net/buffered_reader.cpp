#include "p2p/net/buffered_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace p2p {

namespace {

// On a stream that cannot say when it is readable, a read into an empty
// reader first takes at most this many bytes into a small local array, and
// only then takes the buffer: waiting on an idle stream costs no buffer.
constexpr std::size_t kFirstRead = 32;
// Reads of at least this many bytes go straight to their destination.
constexpr std::size_t kDirectRead = 1024;

}  // namespace

BufferedReader::BufferedReader(Stream& stream, std::size_t capacity)
    : stream_(stream), capacity_(std::max(capacity, kFirstRead)) {}

void BufferedReader::consume(std::size_t count) {
  begin_ += std::min(count, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

Task<Result<bool>> BufferedReader::fillBuffer(bool midway) {
  if (begin_ == end_) {
    buffer_.release();
    begin_ = end_ = 0;
    if (midway || co_await stream_.waitReadable()) {
      // Bytes are there, or owed: one read takes as many as the buffer holds.
      buffer_ = FrameBuffer(capacity_);
      auto n = co_await stream_.readSome(std::span(buffer_.data(), capacity_));
      if (!n || *n == 0) buffer_.release();
      if (!n) co_return n.error();
      end_ = *n;
      co_return *n > 0;
    }
    std::array<std::uint8_t, kFirstRead> first{};
    auto n = co_await stream_.readSome(first);
    if (!n) co_return n.error();
    if (*n == 0) co_return false;
    buffer_ = FrameBuffer(capacity_);
    std::memcpy(buffer_.data(), first.data(), *n);
    end_ = *n;
    co_return true;
  }
  if (begin_ > 0 && end_ == capacity_) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) co_return makeError("read buffer full");
  auto n = co_await stream_.readSome(std::span(buffer_.data() + end_, capacity_ - end_));
  if (!n) co_return n.error();
  end_ += *n;
  co_return *n > 0;
}

std::size_t BufferedReader::availableNow() {
  if (!buffer_) {
    buffer_ = FrameBuffer(capacity_);
    begin_ = end_ = 0;
  }
  if (begin_ > 0 && end_ == capacity_) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < capacity_) {
    const std::size_t n = stream_.readAvailable(std::span(buffer_.data() + end_, capacity_ - end_));
    if (n == 0) break;
    end_ += n;
  }
  // An empty reader holds no buffer.
  if (begin_ == end_) buffer_.release();
  return end_ - begin_;
}

bool BufferedReader::readExactNow(std::span<std::uint8_t> out) {
  if (end_ - begin_ < out.size() && availableNow() < out.size()) return false;
  if (!out.empty()) std::memcpy(out.data(), buffer_.data() + begin_, out.size());
  consume(out.size());
  return true;
}

bool BufferedReader::skipNow(std::size_t count) {
  if (end_ - begin_ < count && availableNow() < count) return false;
  consume(count);
  return true;
}

Task<Result<bool>> BufferedReader::hasMore() {
  if (end_ > begin_) co_return true;
  co_return co_await fill();
}

Task<Status> BufferedReader::readExact(std::span<std::uint8_t> out) {
  std::size_t done = std::min(out.size(), end_ - begin_);
  if (done > 0) std::memcpy(out.data(), buffer_.data() + begin_, done);
  consume(done);
  while (done < out.size()) {
    const std::size_t missing = out.size() - done;
    if (missing >= std::min(capacity_, kDirectRead)) {
      // Large payloads go straight to their destination.
      auto n = co_await stream_.readSome(out.subspan(done));
      if (!n) co_return n.error();
      if (*n == 0) co_return makeError(ErrorKind::kClosed, "unexpected end of stream");
      done += *n;
      continue;
    }
    auto more = co_await fillBuffer(true);
    if (!more) co_return more.error();
    if (!*more) co_return makeError(ErrorKind::kClosed, "unexpected end of stream");
    const std::size_t take = std::min(missing, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    consume(take);
    done += take;
  }
  co_return Status{};
}

}  // namespace p2p
