// The address of a local TCP service of the node ([metrics] listen): an IPv4
// address or "localhost", a colon and a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

struct ListenEndpoint {
  std::string host;        // dotted IPv4 text; "localhost" is stored as 127.0.0.1
  std::uint16_t port = 0;  // 0: the system picks a free port

  std::string text() const { return host + ":" + std::to_string(port); }
};

// "HOST:PORT" with HOST four decimal octets (0-255, no leading zeros) or
// "localhost", and PORT decimal 0-65535. Nothing else is accepted: no names
// to resolve, no IPv6, no white space.
p2p::Result<ListenEndpoint> parseListenEndpoint(std::string_view text);

}  // namespace mirl
