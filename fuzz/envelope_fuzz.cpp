// Decodes arbitrary bytes as a Request envelope. Whatever decodes must encode,
// decode again to the same record, and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "schema/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = mirl::decodeRequest(p2p::ByteView(data, size));
  if (!decoded) return 0;
  auto encoded = mirl::encodeRequest(*decoded);
  if (!encoded) std::abort();
  auto again = mirl::decodeRequest(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  auto reencoded = mirl::encodeRequest(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
