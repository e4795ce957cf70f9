// Waiting for a condition in tests, instead of sleeping and hoping: polls
// `condition` until it holds or `limit` passes; true when it held.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mirl::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace mirl::testing
