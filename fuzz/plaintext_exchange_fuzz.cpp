// A peer's "/plaintext/2.0.0" Exchange goes through decodeExchange; whatever
// it accepts must be an ID that belongs to its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/plaintext/exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto exchange = p2p::plaintext::decodeExchange(p2p::ByteView(data, size));
  if (!exchange) return 0;
  if (exchange->peer != p2p::PeerId::fromPublicKey(exchange->key)) std::abort();
  (void)p2p::plaintext::encodeExchange(exchange->key);
  return 0;
}
