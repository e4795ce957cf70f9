// mplex messages: varint(stream ID << 3 | flag), varint(length), payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::mplex {

inline constexpr std::string_view kProtocolId = "/mplex/6.7.0";
// Writes are cut into messages of this size; larger incoming ones are an error.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;
// Stream IDs must fit the header varint after the shift by three.
inline constexpr std::uint64_t kMaxStreamId = (std::uint64_t{1} << 60) - 1;

// "Receiver"/"Initiator" name who sends: the side that accepted the stream,
// or the side that opened it.
enum class Flag : std::uint8_t {
  kNewStream = 0,
  kMessageReceiver = 1,
  kMessageInitiator = 2,
  kCloseReceiver = 3,
  kCloseInitiator = 4,
  kResetReceiver = 5,
  kResetInitiator = 6,
};

struct FrameHeader {
  std::uint64_t streamId = 0;
  Flag flag = Flag::kNewStream;
  std::size_t length = 0;
  std::size_t headerBytes = 0;  // bytes of the two varints
};

Bytes encodeFrame(std::uint64_t streamId, Flag flag, ByteView payload = {});

// The header at the start of `input`, or nullopt when more bytes are needed.
// Errors: malformed varints, unknown flag, payload over kMaxMessageSize.
Result<std::optional<FrameHeader>> decodeHeader(ByteView input);

}  // namespace p2p::mplex
