// Multiaddr text parsing: never crashes; what parses prints in a canonical form
// that parses back to the same address, and its bytes decode to it too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiformats/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = p2p::Multiaddr::parse(text);
  if (!address.ok()) return 0;
  if (address->empty()) std::abort();  // the text form has no empty address

  const std::string canonical = address->toString();
  auto reparsed = p2p::Multiaddr::parse(canonical);
  if (!reparsed.ok() || *reparsed != *address || reparsed->toString() != canonical) std::abort();

  auto fromBytes = p2p::Multiaddr::fromBytes(address->bytes());
  if (!fromBytes.ok() || *fromBytes != *address) std::abort();

  auto split = address->splitLast();
  if (!split.ok()) std::abort();
  const auto last = p2p::Multiaddr::fromComponents({split->second});
  if (split->first.encapsulate(last) != *address) std::abort();
  if (p2p::Multiaddr::fromComponents(address->components()) != *address) std::abort();
  return 0;
}
