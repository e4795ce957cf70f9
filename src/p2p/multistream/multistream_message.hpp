// multistream-select messages: varint(length) text "\n", the newline counted
// in the length. Reads take exactly one message and nothing after it, since
// the bytes that follow belong to the negotiated protocol.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/net/stream.hpp"

namespace p2p::multistream {

// Longest ordinary message, newline included.
inline constexpr std::size_t kMaxMessageSize = 1024;
// Longest "ls" answer, newline included.
inline constexpr std::size_t kMaxListSize = 64 * 1024;

void appendMessage(Bytes& out, std::string_view text);
Bytes encodeMessage(std::string_view text);

// The answer to "ls": one message whose body is the protocols, each itself
// encoded as a message.
Bytes encodeList(std::span<const std::string> protocols);
Result<std::vector<std::string>> decodeList(std::string_view body);

// Reads one message of at most maxSize bytes and returns it without the
// newline. Errors: end of stream, oversize, no trailing newline.
Task<Result<std::string>> readMessage(Stream& stream, std::size_t maxSize = kMaxMessageSize);

}  // namespace p2p::multistream
