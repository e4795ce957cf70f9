/*
 * Builds and reads frames made of a 4-byte big-endian length and a body. The reader collects the
 * prefix, checks it against the limit and only then allocates for the body, step by step.
 */
#include "p2p/secio/length_prefix.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace p2p::secio {

namespace {

constexpr std::size_t kReadStep = 64 * 1024;

}  // namespace

Bytes withLengthPrefix(ByteView body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  Bytes out(4 + body.size());
  // Highest byte first: a body of 258 bytes gets the prefix 0, 0, 1, 2.
  out[0] = static_cast<std::uint8_t>(size >> 24);
  out[1] = static_cast<std::uint8_t>(size >> 16);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  out[3] = static_cast<std::uint8_t>(size);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Task<Result<std::optional<Bytes>>> readLengthPrefixed(Stream& stream, std::size_t maxSize) {
  std::array<std::uint8_t, 4> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    auto n = co_await stream.readSome(std::span(header).subspan(got));
    if (!n) co_return n.error();
    // A read of zero bytes is the stream's end, which is clean only before the first prefix byte.
    if (*n == 0) {
      if (got == 0) co_return std::optional<Bytes>{};
      co_return makeError(ErrorKind::kClosed, "secio: stream ended inside a length prefix");
    }
    got += *n;
  }
  const std::size_t size = prefixedLength(header);
  if (size > maxSize) {
    co_return makeError("secio: frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                        std::to_string(maxSize));
  }
  Bytes body;
  while (body.size() < size) {
    const std::size_t start = body.size();
    // A body of 150000 bytes is read in steps of 65536, 65536 and 18928.
    body.resize(start + std::min(kReadStep, size - start));
    auto status = co_await readExact(stream, std::span(body).subspan(start));
    if (!status) co_return makeError("secio: truncated frame: " + status.message());
  }
  co_return std::optional<Bytes>(std::move(body));
}

}  // namespace p2p::secio
