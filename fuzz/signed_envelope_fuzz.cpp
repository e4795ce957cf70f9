// Arbitrary bytes as a signed peer record envelope, and as the record inside
// one (signatures cannot be forged here, so the record decoder gets fed
// directly too). Whatever opens or decodes must re-encode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/record/envelope.hpp"
#include "p2p/record/peer_record.hpp"

namespace {

void checkReencodes(const p2p::PeerRecord& record) {
  if (record.peerId.empty()) std::abort();
  auto again = p2p::decodePeerRecord(p2p::encodePeerRecord(record));
  if (!again || !(*again == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView input(data, size);
  if (auto opened = p2p::openSignedPeerRecord(input)) checkReencodes(*opened);
  if (auto decoded = p2p::decodePeerRecord(input)) checkReencodes(*decoded);
  return 0;
}
