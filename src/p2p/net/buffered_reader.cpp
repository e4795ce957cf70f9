#include "p2p/net/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

namespace p2p {

BufferedReader::BufferedReader(Stream& stream, std::size_t capacity)
    : stream_(stream), buffer_(std::max<std::size_t>(capacity, 16)) {}

void BufferedReader::consume(std::size_t count) {
  begin_ += std::min(count, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

Task<Result<bool>> BufferedReader::fill() {
  if (begin_ > 0 && end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) co_return makeError("read buffer full");
  auto n = co_await stream_.readSome(std::span(buffer_).subspan(end_));
  if (!n) co_return n.error();
  end_ += *n;
  co_return *n > 0;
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
    if (missing >= buffer_.size()) {
      // Large payloads go straight to their destination.
      auto n = co_await stream_.readSome(out.subspan(done));
      if (!n) co_return n.error();
      if (*n == 0) co_return makeError("unexpected end of stream");
      done += *n;
      continue;
    }
    auto more = co_await fill();
    if (!more) co_return more.error();
    if (!*more) co_return makeError("unexpected end of stream");
    const std::size_t take = std::min(missing, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    consume(take);
    done += take;
  }
  co_return Status{};
}

}  // namespace p2p
