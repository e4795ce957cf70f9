// RPC frames on a pubsub stream: length-delimited messages (an unsigned
// varint length, then that many bytes of protobuf) as the pubsub service
// reads them, on top of the stack's one length-delimited reader.
#pragma once

#include <cstddef>

#include "p2p/common/bytes.hpp"
#include "p2p/net/buffered_reader.hpp"

namespace p2p::pubsub {

struct FrameRead {
  enum class Kind {
    kFrame,    // payload holds the frame
    kEnd,      // clean end of stream between frames
    kInvalid,  // a malformed or oversized length: the peer broke the protocol
  };
  Kind kind = Kind::kEnd;
  Bytes payload;
};

// The next frame. A length above `maxSize` is kInvalid: the caller drops the
// stream rather than skip that much. Errors are failures of the stream.
Task<Result<FrameRead>> readRpcFrame(BufferedReader& reader, std::size_t maxSize);

// Length prefix and payload in one buffer, for a single write.
Bytes frameRpc(ByteView payload);

}  // namespace p2p::pubsub
