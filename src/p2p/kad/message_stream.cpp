#include "p2p/kad/message_stream.hpp"

#include "p2p/multiformats/varint.hpp"

namespace p2p::kad {

namespace {

MessageRead invalid(std::string problem) {
  return MessageRead{MessageRead::Kind::kInvalid, {}, std::move(problem)};
}

}  // namespace

Task<Result<MessageRead>> readMessage(BufferedReader& reader, std::size_t maxSize) {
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
      // Still growing only while its last byte says more follows.
      const bool growing = buffered.size() < kMaxVarintBytes && (buffered.back() & 0x80) != 0;
      if (!growing) co_return invalid("malformed message length");
    }
    auto more = co_await reader.fill();
    if (!more) co_return more.error();
    if (!*more) {
      if (!partial) co_return MessageRead{};
      co_return makeError("stream ended inside a message length");
    }
  }
  if (length > maxSize) co_return invalid("message of " + std::to_string(length) + " bytes");
  Bytes payload(static_cast<std::size_t>(length));
  if (!payload.empty()) {
    auto read = co_await reader.readExact(payload);
    if (!read) co_return read.error();
  }
  auto message = decodeMessage(payload);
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
