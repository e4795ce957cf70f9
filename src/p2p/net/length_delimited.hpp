// Messages prefixed by their length as an unsigned varint: the framing of
// pubsub RPCs, and of the kad, relay and AutoNAT streams.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

// The next message, or nullopt at a clean end of stream between messages.
// A malformed length is kMalformed; a length above `maxSize` is kLimit (the
// caller drops the stream rather than skip that much). Other errors are
// failures of the stream, such as an end inside a message.
Task<Result<std::optional<Bytes>>> readDelimited(BufferedReader& reader, std::size_t maxSize);

// One read from a stream of a peer's messages: a message, the clean end, or
// the peer's fault (a malformed length, a length above the bound), which ends
// the stream for its reader without being a failure of the stream itself.
struct PeerMessage {
  enum class Kind {
    kMessage,  // `payload` holds it
    kEnd,      // clean end of stream between messages
    kInvalid,  // the peer broke the framing; `problem` says how
  };
  Kind kind = Kind::kEnd;
  Bytes payload;
  std::string problem;
};

// As readDelimited, with the peer's faults as kInvalid: errors are failures of
// the stream itself.
Task<Result<PeerMessage>> readPeerMessage(BufferedReader& reader, std::size_t maxSize);

// A message whole in the reader's buffer already, taken without waiting: its
// payload as a view into that buffer, valid until the reader is used again,
// and `size`, the bytes to consume() once done with it (length and payload).
// kInvalid for a malformed length or one above `maxSize`; nullopt when no
// whole message is buffered (readPeerMessage then waits for it).
struct BufferedPeerMessage {
  PeerMessage::Kind kind = PeerMessage::Kind::kMessage;
  ByteView payload;
  std::size_t size = 0;
};
std::optional<BufferedPeerMessage> readPeerMessageNow(BufferedReader& reader, std::size_t maxSize);

// Messages that cover `bytes` exactly, back to back; nullopt when they do not.
std::optional<std::vector<ByteView>> splitDelimited(ByteView bytes);

// One message read straight from `stream` without taking a byte past it,
// for a stream that carries another protocol right after (a relay circuit's
// set-up). Slower than readDelimited: the length is read byte by byte. An end
// of stream anywhere is an error.
Task<Result<Bytes>> readOneDelimited(Stream& stream, std::size_t maxSize);

// Length prefix and payload in one buffer, for a single write.
Bytes frameDelimited(ByteView payload);

// Writes one message with one write; a payload above `maxSize` is refused
// (kLimit) before anything is sent.
Task<Status> writeDelimited(Stream& stream, ByteView payload, std::size_t maxSize);

}  // namespace p2p
