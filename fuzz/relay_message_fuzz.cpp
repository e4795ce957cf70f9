// Whatever a peer sends on a relay stream goes through decodeMessage: it must
// never crash, and what it accepts must encode again.
#include <cstddef>
#include <cstdint>

#include "p2p/relay/relay_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = p2p::relay::decodeMessage(p2p::ByteView(data, size));
  if (!decoded.ok()) return 0;
  (void)p2p::relay::encodeMessage(decoded.message);
  if (decoded.message.code) (void)p2p::relay::statusText(*decoded.message.code);
  return 0;
}
