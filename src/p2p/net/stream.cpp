/*
 * Repeats readSome on the unfilled rest, since one read may return less; an empty buffer succeeds
 * without touching the stream.
 */
#include "p2p/net/stream.hpp"

namespace p2p {

Task<Status> readExact(Stream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await stream.readSome(buffer.subspan(done));
    if (!n) co_return n.error();
    if (*n == 0) co_return makeError(ErrorKind::kClosed, "unexpected end of stream");
    done += *n;
  }
  co_return Status{};
}

}  // namespace p2p
