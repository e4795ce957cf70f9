#include "p2p/pubsub/held_ids.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "p2p/common/string_keyed.hpp"

namespace p2p::pubsub {

std::uint64_t HeldIds::hashOf(ByteView id) {
  return static_cast<std::uint64_t>(std::hash<std::string_view>{}(asKey(id)));
}

void HeldIds::add(std::uint64_t hash, std::size_t perWindow) {
  if (current_.size() >= perWindow) return;
  current_.push_back(hash);
}

bool HeldIds::contains(std::uint64_t hash) const {
  return std::any_of(finished_.begin(), finished_.end(), [hash](const auto& window) {
    return std::binary_search(window.begin(), window.end(), hash);
  });
}

void HeldIds::shift(std::size_t windows) {
  std::sort(current_.begin(), current_.end());
  current_.erase(std::unique(current_.begin(), current_.end()), current_.end());
  finished_.push_front(std::move(current_));
  current_ = {};
  while (finished_.size() > windows) finished_.pop_back();
}

}  // namespace p2p::pubsub
