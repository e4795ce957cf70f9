// Binary multiaddr decoding: never crashes; every valid address prints to text
// that parses back to exactly the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/multiformats/multiaddr.hpp"

// Decodes the input once, then rebuilds the address from its text, from its component list and
// from a split at the last component. Each rebuilt address must equal the decoded one; a mismatch
// aborts, which the fuzzer records as a crash, while rejected input just returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView input(data, size);
  auto address = p2p::Multiaddr::fromBytes(input);
  if (!address.ok()) return 0;
  // The four-iterator form also compares lengths, so trailing input the decoder ignored would
  // abort here.
  if (!std::equal(address->bytes().begin(), address->bytes().end(), input.begin(), input.end())) {
    std::abort();
  }
  // The text form has no empty address, so the round trip below would abort on one.
  if (address->empty()) return 0;

  auto reparsed = p2p::Multiaddr::parse(address->toString());
  if (!reparsed.ok() || *reparsed != *address) std::abort();

  const auto components = address->components();
  for (const auto& component : components) {
    if (component.name().empty()) std::abort();
    // Only presence is checked, since a code may occur twice and the lookup takes no position.
    if (address->valueForProtocol(component.code) == std::nullopt) std::abort();
  }
  if (p2p::Multiaddr::fromComponents(components) != *address) std::abort();
  auto split = address->splitLast();
  if (!split.ok() ||
      split->first.encapsulate(p2p::Multiaddr::fromComponents({split->second})) != *address) {
    std::abort();
  }
  return 0;
}
