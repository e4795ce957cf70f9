/*
 * Reads one length-prefixed RPC frame and sorts the outcome: malformed or oversized input and the
 * end of the stream become FrameRead kinds, while other failures are returned as errors.
 */
#include "p2p/pubsub/rpc_stream.hpp"

#include "p2p/net/length_delimited.hpp"

namespace p2p::pubsub {

Task<Result<FrameRead>> readRpcFrame(BufferedReader& reader, std::size_t maxSize) {
  auto read = co_await readDelimited(reader, maxSize);
  if (read.is(ErrorKind::kMalformed) || read.is(ErrorKind::kLimit)) {
    co_return FrameRead{FrameRead::Kind::kInvalid, {}};
  }
  if (!read) co_return read.error();
  if (!*read) co_return FrameRead{FrameRead::Kind::kEnd, {}};
  co_return FrameRead{FrameRead::Kind::kFrame, std::move(**read)};
}

Bytes frameRpc(ByteView payload) {
  return frameDelimited(payload);
}

}  // namespace p2p::pubsub
