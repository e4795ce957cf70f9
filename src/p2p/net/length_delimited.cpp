/*
 * Frames messages as a varint length followed by that many payload bytes, and takes them apart
 * again. Readers either wait on a BufferedReader, look only at what it can supply at once, or pull
 * single prefix bytes from the bare stream. The stream readers check the announced length against
 * maxSize before allocating or handing out a payload, while splitDelimited is bounded by its
 * input. readPeerMessageNow leaves its message in the buffer, so the caller must consume() the
 * reported size before asking for the next.
 */
#include "p2p/net/length_delimited.hpp"

#include <array>

#include "p2p/multiformats/varint.hpp"

namespace p2p {

namespace {

// A varint can still grow while its last buffered byte has the
// continuation bit and it is shorter than the longest allowed.
bool mayBeIncomplete(ByteView buffered) {
  // back() needs at least one byte, which each caller ensures. A lone 0xAC may still grow, while
  // 0xAC 0x02 is finished (300).
  return buffered.size() < kMaxVarintBytes && (buffered.back() & 0x80) != 0;
}

}  // namespace

Task<Result<std::optional<Bytes>>> readDelimited(BufferedReader& reader, std::size_t maxSize) {
  std::uint64_t length = 0;
  while (true) {
    // Taken afresh on each pass, because fill() may move the buffered bytes or replace the buffer.
    const ByteView buffered = reader.buffered();
    const bool partial = !buffered.empty();
    if (partial) {
      auto decoded = decodeVarint(buffered);
      if (decoded) {
        reader.consume(decoded->length);
        length = decoded->value;
        break;
      }
      if (!mayBeIncomplete(buffered)) {
        co_return makeError(ErrorKind::kMalformed, "malformed message length");
      }
    }
    auto more = co_await reader.fill();
    if (!more) co_return more.error();
    // An end with nothing buffered falls between messages; after part of a prefix it cuts one off.
    if (!*more) {
      if (!partial) co_return std::optional<Bytes>();
      co_return makeError(ErrorKind::kClosed, "stream ended inside a message length");
    }
  }
  // Checked before the allocation below, so an announced length can't push it past maxSize.
  if (length > maxSize) {
    co_return makeError(ErrorKind::kLimit, "message of " + std::to_string(length) +
                                               " bytes exceeds the limit of " +
                                               std::to_string(maxSize));
  }
  Bytes payload(static_cast<std::size_t>(length));
  if (!payload.empty()) {
    auto read = co_await reader.readExact(payload);
    if (!read) co_return read.error();
  }
  co_return std::optional<Bytes>(std::move(payload));
}

Task<Result<PeerMessage>> readPeerMessage(BufferedReader& reader, std::size_t maxSize) {
  auto read = co_await readDelimited(reader, maxSize);
  // An end of stream inside a message is kClosed, so it stays an error here.
  if (read.is(ErrorKind::kMalformed) || read.is(ErrorKind::kLimit)) {
    co_return PeerMessage{PeerMessage::Kind::kInvalid, {}, read.message()};
  }
  if (!read) co_return read.error();
  if (!*read) co_return PeerMessage{};
  co_return PeerMessage{PeerMessage::Kind::kMessage, std::move(**read), {}};
}

std::optional<BufferedPeerMessage> readPeerMessageNow(BufferedReader& reader,
                                                      std::size_t maxSize) {
  if (reader.availableNow() == 0) return std::nullopt;
  const ByteView buffered = reader.buffered();
  auto decoded = decodeVarint(buffered);
  if (!decoded) {
    if (mayBeIncomplete(buffered)) return std::nullopt;
    return BufferedPeerMessage{PeerMessage::Kind::kInvalid, {}, 0};
  }
  if (decoded->value > maxSize) {
    return BufferedPeerMessage{PeerMessage::Kind::kInvalid, {}, 0};
  }
  const auto length = static_cast<std::size_t>(decoded->value);
  // The prefix is part of `buffered`, so the subtraction can't wrap. With a 2-byte prefix
  // announcing 300, 302 buffered bytes are needed. A message that doesn't fit the reader's
  // capacity never becomes whole here and is left to readPeerMessage.
  if (buffered.size() - decoded->length < length) return std::nullopt;
  return BufferedPeerMessage{PeerMessage::Kind::kMessage, buffered.subspan(decoded->length, length),
                             decoded->length + length};
}

std::optional<std::vector<ByteView>> splitDelimited(ByteView bytes) {
  std::vector<ByteView> messages;
  while (!bytes.empty()) {
    auto length = decodeVarint(bytes);
    if (!length) return std::nullopt;
    bytes = bytes.subspan(length->length);
    // Compared as 64 bits before the narrowing cast. A zero length passes and adds an empty view.
    if (length->value > bytes.size()) return std::nullopt;
    const auto size = static_cast<std::size_t>(length->value);
    messages.push_back(bytes.first(size));
    bytes = bytes.subspan(size);
  }
  return messages;
}

Task<Result<Bytes>> readOneDelimited(Stream& stream, std::size_t maxSize) {
  Bytes prefix;
  while (true) {
    std::array<std::uint8_t, 1> byte{};
    Status read = co_await readExact(stream, byte);
    if (!read) co_return read.error();
    prefix.push_back(byte[0]);
    // Stops at the first byte without the continuation bit, or at kMaxVarintBytes, where
    // decodeVarint decides.
    if (!mayBeIncomplete(prefix)) break;
  }
  auto length = decodeVarint(prefix);
  if (!length) co_return makeError(ErrorKind::kMalformed, "malformed message length");
  if (length->value > maxSize) {
    co_return makeError(ErrorKind::kLimit, "message of " + std::to_string(length->value) +
                                               " bytes exceeds the limit of " +
                                               std::to_string(maxSize));
  }
  Bytes payload(static_cast<std::size_t>(length->value));
  if (!payload.empty()) {
    Status read = co_await readExact(stream, payload);
    if (!read) co_return read.error();
  }
  co_return payload;
}

Bytes frameDelimited(ByteView payload) {
  Bytes out = encodeVarint(payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Task<Status> writeDelimited(Stream& stream, ByteView payload, std::size_t maxSize) {
  if (payload.size() > maxSize) {
    co_return makeError(ErrorKind::kLimit, "message of " + std::to_string(payload.size()) +
                                               " bytes exceeds the limit of " +
                                               std::to_string(maxSize));
  }
  // Held in the coroutine frame, so the bytes outlive the suspended write.
  const Bytes framed = frameDelimited(payload);
  co_return co_await stream.write(framed);
}

}  // namespace p2p
