// RPC frames on a pubsub stream: length-delimited messages (an unsigned
// varint length, then that many bytes of protobuf) as the pubsub service
// reads them, on top of the stack's one length-delimited reader.
#pragma once

#include <cstddef>

#include "p2p/common/bytes.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/length_delimited.hpp"

namespace p2p::pubsub {

using FrameRead = PeerMessage;

// The next frame. A length above `maxSize` is kInvalid: the caller drops the
// stream rather than skip that much. Errors are failures of the stream.
inline Task<Result<FrameRead>> readRpcFrame(BufferedReader& reader, std::size_t maxSize) {
  return readPeerMessage(reader, maxSize);
}

// Length prefix and payload in one buffer, for a single write.
inline Bytes frameRpc(ByteView payload) { return frameDelimited(payload); }

}  // namespace p2p::pubsub
