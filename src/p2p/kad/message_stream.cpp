#include "p2p/kad/message_stream.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/net/length_delimited.hpp"

namespace p2p::kad {

namespace {

MessageRead invalid(std::string problem) {
  return MessageRead{MessageRead::Kind::kInvalid, {}, std::move(problem)};
}

}  // namespace

Task<Result<MessageRead>> readMessage(BufferedReader& reader, std::size_t maxSize) {
  auto payload = co_await readDelimited(reader, maxSize);
  if (!payload) {
    // A bad length or an oversized message is the peer's fault, not the stream's.
    if (payload.is(ErrorKind::kMalformed) || payload.is(ErrorKind::kLimit))
      co_return invalid(payload.message());
    co_return payload.error();
  }
  if (!*payload) co_return MessageRead{};
  auto message = decodeMessage(**payload);
  if (!message) co_return invalid(message.message());
  co_return MessageRead{MessageRead::Kind::kMessage, std::move(*message), {}};
}

Bytes frameMessage(const Message& message) {
  const Bytes payload = encodeMessage(message);
  Bytes out = encodeVarint(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace p2p::kad
