// DHT messages on a stream: each one an unsigned varint length, then that
// many bytes of protobuf. Several may follow one another on one stream.
#pragma once

#include <cstddef>

#include "p2p/kad/message.hpp"
#include "p2p/net/buffered_reader.hpp"

namespace p2p::kad {

struct MessageRead {
  enum class Kind {
    kMessage,  // `message` holds it
    kEnd,      // clean end of stream between messages
    kInvalid,  // a malformed length, an oversized or undecodable message
  };
  Kind kind = Kind::kEnd;
  Message message;
  std::string problem;  // for kInvalid
};

// The next message. Errors are failures of the stream itself.
Task<Result<MessageRead>> readMessage(BufferedReader& reader, std::size_t maxSize);

// Length prefix and message in one buffer, for a single write.
Bytes frameMessage(const Message& message);

}  // namespace p2p::kad
