// Unsigned varint decoding: never crashes; what decodes re-encodes to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/multiformats/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView input(data, size);
  auto decoded = p2p::decodeVarint(input);
  if (!decoded.ok()) return 0;
  if (decoded->length == 0 || decoded->length > p2p::kMaxVarintBytes) std::abort();
  if (decoded->value > p2p::kMaxVarintValue) std::abort();
  // Only minimal encodings decode, so the encoding is unique.
  const p2p::Bytes encoded = p2p::encodeVarint(decoded->value);
  const auto consumed = input.first(decoded->length);
  if (!std::equal(encoded.begin(), encoded.end(), consumed.begin(), consumed.end())) std::abort();
  return 0;
}
