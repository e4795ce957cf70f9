/*
 * Turns mplex message headers into bytes and back. Decoding works on whatever has been buffered so
 * far and has three outcomes: a header, a request for more bytes, or an error that more bytes
 * cannot cure. It consumes nothing itself, but reports the header's size so the caller can skip to
 * the payload.
 */
#include "p2p/mplex/mplex_frame.hpp"

#include <algorithm>
#include <string>

#include "p2p/multiformats/varint.hpp"

namespace p2p::mplex {

namespace {

// Whether `input` holds a whole varint (its last byte has no continuation
// bit), or cannot be one because it is already too long.
bool varintEnds(ByteView input) {
  const std::size_t limit = std::min(input.size(), kMaxVarintBytes);
  for (std::size_t i = 0; i < limit; ++i) {
    if ((input[i] & 0x80) == 0) return true;
  }
  // An overlong run counts as ended, so decodeVarint gets to reject it instead of the caller
  // waiting for more bytes.
  return input.size() >= kMaxVarintBytes;
}

}  // namespace

Bytes encodeFrame(std::uint64_t streamId, Flag flag, ByteView payload) {
  Bytes out;
  out.reserve(2 * kMaxVarintBytes + payload.size());
  // Stream 5 with flag 2 gives 5 * 8 + 2 = 42, a single byte.
  appendVarint(out, (streamId << 3) | static_cast<std::uint64_t>(flag));
  appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<FrameHeader>> decodeHeader(ByteView input) {
  if (!varintEnds(input)) return std::optional<FrameHeader>{};
  auto tag = decodeVarint(input);
  if (!tag) return makeError(ErrorKind::kMalformed, "mplex: bad header: " + tag.message());
  const ByteView rest = input.subspan(tag->length);
  if (!varintEnds(rest)) return std::optional<FrameHeader>{};
  auto length = decodeVarint(rest);
  if (!length) return makeError(ErrorKind::kMalformed, "mplex: bad length: " + length.message());

  const std::uint64_t flag = tag->value & 0x7;
  // Three bits hold 0 to 7, so 7 is the one value refused here.
  if (flag > static_cast<std::uint64_t>(Flag::kResetInitiator)) {
    return makeError(ErrorKind::kMalformed, "mplex: unknown flag " + std::to_string(flag));
  }
  // Checked before the caller sizes a payload buffer from this length.
  if (length->value > kMaxMessageSize) {
    return makeError(ErrorKind::kLimit, "mplex: message of " + std::to_string(length->value) +
                                            " bytes is over the 1 MiB limit");
  }
  FrameHeader header;
  header.streamId = tag->value >> 3;
  header.flag = static_cast<Flag>(flag);
  header.length = static_cast<std::size_t>(length->value);
  header.headerBytes = tag->length + length->length;
  return std::optional<FrameHeader>(header);
}

}  // namespace p2p::mplex
