// Whatever a peer sends on an identify, push or delta stream goes through
// decodeExchange and checkIdentify; neither may crash or run away.
#include <cstddef>
#include <cstdint>

#include "p2p/identify/identify_check.hpp"
#include "p2p/identify/identify_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const p2p::PeerId peer =
      *p2p::PeerId::fromBase58("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto message = p2p::identify::decodeExchange(p2p::ByteView(data, size));
  if (!message) return 0;
  (void)p2p::identify::encodeMessage(*message);
  (void)p2p::identify::checkIdentify(*message, peer);
  return 0;
}
