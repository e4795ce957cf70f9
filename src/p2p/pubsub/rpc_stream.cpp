#include "p2p/pubsub/rpc_stream.hpp"

#include "p2p/multiformats/varint.hpp"

namespace p2p::pubsub {

namespace {

// A varint can still grow while its last buffered byte has the
// continuation bit and it is shorter than the longest allowed.
bool mayBeIncomplete(ByteView buffered) {
  return buffered.size() < kMaxVarintBytes && (buffered.back() & 0x80) != 0;
}

}  // namespace

Task<Result<FrameRead>> readRpcFrame(BufferedReader& reader, std::size_t maxSize) {
  std::uint64_t length = 0;
  while (true) {
    const ByteView buffered = reader.buffered();
    const bool partial = !buffered.empty();
    if (partial) {
      auto decoded = decodeVarint(buffered);
      if (decoded) {
        reader.consume(decoded->length);
        length = decoded->value;
        break;
      }
      if (!mayBeIncomplete(buffered)) co_return FrameRead{FrameRead::Kind::kInvalid, {}};
    }
    auto more = co_await reader.fill();
    if (!more) co_return more.error();
    if (!*more) {
      if (!partial) co_return FrameRead{FrameRead::Kind::kEnd, {}};
      co_return makeError("stream ended inside a frame length");
    }
  }
  if (length > maxSize) co_return FrameRead{FrameRead::Kind::kInvalid, {}};
  Bytes payload(static_cast<std::size_t>(length));
  if (!payload.empty()) {
    auto read = co_await reader.readExact(payload);
    if (!read) co_return read.error();
  }
  co_return FrameRead{FrameRead::Kind::kFrame, std::move(payload)};
}

Bytes frameRpc(ByteView payload) {
  Bytes out = encodeVarint(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace p2p::pubsub
