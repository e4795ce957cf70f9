// The payloads the yamux interop scripts send and expect: stream `index`
// carries payloadSize(index) bytes of payloadPattern(index, size); every
// tenth stream is four windows and a bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/common/bytes.hpp"

namespace p2p::yamux::payloads {

inline constexpr std::size_t kBig = 1024 * 1024 + 13;

inline Bytes payloadPattern(int index, std::size_t size) {
  Bytes data(size);
  for (std::size_t j = 0; j < size; ++j) {
    data[j] = static_cast<std::uint8_t>(static_cast<std::size_t>(index) * 31 + j * 7 + (j >> 8));
  }
  return data;
}

inline std::size_t payloadSize(int index) {
  return index % 10 == 0 ? kBig : static_cast<std::size_t>(index * 7919 % 30000 + 1);
}

}  // namespace p2p::yamux::payloads
