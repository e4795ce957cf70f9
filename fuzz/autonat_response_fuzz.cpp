// An AutoNAT server's answer goes through decodeDialResponse and then the
// reachability bookkeeping; neither may crash.
#include <cstddef>
#include <cstdint>

#include "p2p/autonat/autonat_message.hpp"
#include "p2p/autonat/reachability_tracker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const p2p::PeerId server =
      *p2p::PeerId::fromBase58("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  auto response = p2p::autonat::decodeDialResponse(p2p::ByteView(data, size));
  if (!response) return 0;
  p2p::autonat::ReachabilityTracker tracker({.threshold = 1});
  (void)tracker.record(server, response->status);
  (void)p2p::autonat::encodeDialResponse(*response);
  return 0;
}
