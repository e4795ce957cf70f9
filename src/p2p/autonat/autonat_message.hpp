// AutoNAT v1 ("/libp2p/autonat/1.0.0") messages of the asking side: the DIAL
// request we send and the DIAL_RESPONSE we read. Each message on the stream is
// a protobuf prefixed by its length as an unsigned varint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";

// A response carries a status, a short text and one address: real ones are a
// few hundred bytes. 64 KiB bounds what a peer can make us buffer.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// The status text is only logged; longer text is cut.
inline constexpr std::size_t kMaxStatusTextLength = 256;

enum class ResponseStatus : std::int32_t {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

struct DialResponse {
  std::int32_t status = 0;  // a ResponseStatus, or a number we do not know
  std::string statusText;
  std::optional<Multiaddr> addr;  // the address the server reached, if it says
};

// The DIAL message, without length prefix.
Bytes encodeDial(const DialRequest& request);

// A DIAL_RESPONSE body. Errors: no protobuf, another message type, no
// response part or no status. An address that does not parse is dropped (it
// is informative only).
Result<DialResponse> decodeDialResponse(ByteView body);

// For tests and tools: the body a server would send.
Bytes encodeDialResponse(const DialResponse& response);

}  // namespace p2p::autonat
