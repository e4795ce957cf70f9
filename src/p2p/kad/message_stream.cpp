/*
 * Joins the length-delimited framing to the message codec. A failure of the stream comes back as
 * an error Result, while bad bytes from the peer come back as kInvalid with the reason, so a
 * caller can tell the two apart.
 */
#include "p2p/kad/message_stream.hpp"

#include "p2p/net/length_delimited.hpp"

namespace p2p::kad {

namespace {

MessageRead invalid(std::string problem) {
  return MessageRead{MessageRead::Kind::kInvalid, {}, std::move(problem)};
}

}  // namespace

Task<Result<MessageRead>> readMessage(BufferedReader& reader, std::size_t maxSize) {
  auto read = co_await readPeerMessage(reader, maxSize);
  if (!read) co_return read.error();
  // A default MessageRead has kind kEnd.
  if (read->kind == PeerMessage::Kind::kEnd) co_return MessageRead{};
  if (read->kind == PeerMessage::Kind::kInvalid) co_return invalid(std::move(read->problem));
  auto message = decodeMessage(read->payload);
  if (!message) co_return invalid(message.message());
  co_return MessageRead{MessageRead::Kind::kMessage, std::move(*message), {}};
}

Bytes frameMessage(const Message& message) {
  return frameDelimited(encodeMessage(message));
}

}  // namespace p2p::kad
