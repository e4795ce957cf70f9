// Length-delimited protobuf messages on a stream (see length_delimited.hpp),
// for the protocols whose streams carry a sequence of protobuf messages.
// Header-only: the protobuf library comes with the caller's own messages.
#pragma once

#include <google/protobuf/message_lite.h>

#include <climits>
#include <optional>
#include <string>

#include "p2p/net/length_delimited.hpp"

namespace p2p {

// The next message, nullopt at a clean end of stream between messages.
// Bytes that do not parse as a Message are kMalformed.
template <typename Message>
Task<Result<std::optional<Message>>> readDelimitedMessage(BufferedReader& reader,
                                                          std::size_t maxSize) {
  auto bytes = co_await readDelimited(reader, maxSize);
  if (!bytes) co_return bytes.error();
  if (!*bytes) co_return std::optional<Message>();
  Message message;
  if ((*bytes)->size() > static_cast<std::size_t>(INT_MAX) ||
      !message.ParseFromArray((*bytes)->data(), static_cast<int>((*bytes)->size()))) {
    co_return makeError(ErrorKind::kMalformed, "undecodable " + message.GetTypeName());
  }
  co_return std::optional<Message>(std::move(message));
}

// Writes `message` with one write; above `maxSize` encoded bytes it is
// refused (kLimit) before anything is sent.
inline Task<Status> writeDelimitedMessage(Stream& stream,
                                          const google::protobuf::MessageLite& message,
                                          std::size_t maxSize) {
  std::string encoded;
  if (!message.SerializeToString(&encoded)) {
    co_return makeError("cannot encode " + message.GetTypeName());
  }
  const Bytes payload(encoded.begin(), encoded.end());
  co_return co_await writeDelimited(stream, payload, maxSize);
}

}  // namespace p2p
