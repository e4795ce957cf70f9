// The clock of an in-memory store whose entries expire. Injected, so that
// tests move time by hand instead of waiting for it.
#pragma once

#include <chrono>
#include <functional>

namespace p2p {

using StoreClock = std::function<std::chrono::steady_clock::time_point()>;

// The steady clock, for the running node.
inline StoreClock steadyStoreClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace p2p
