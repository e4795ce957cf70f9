// Hash containers keyed by std::string that can be searched with a string_view
// or a byte span without building a std::string first: message IDs are looked
// up for every IHAVE entry and every copy of a message, and an ID is longer
// than the small-string buffer, so each lookup would otherwise allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "p2p/common/bytes.hpp"

namespace p2p {

struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

using StringKeySet = std::unordered_set<std::string, StringKeyHash, std::equal_to<>>;
template <typename Value>
using StringKeyMap = std::unordered_map<std::string, Value, StringKeyHash, std::equal_to<>>;

// The bytes as a key, without a copy; valid while `bytes` is.
inline std::string_view asKey(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes' hash, as these containers take it: one computation serves the
// tables of message IDs that look the same ID up.
inline std::uint64_t bytesHash(ByteView bytes) {
  return static_cast<std::uint64_t>(StringKeyHash{}(asKey(bytes)));
}

}  // namespace p2p
