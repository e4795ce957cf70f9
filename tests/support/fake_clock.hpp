// A store clock that moves only when the test moves it.
#pragma once

#include <chrono>

#include "p2p/common/store_clock.hpp"

namespace mirl::testing {

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  p2p::StoreClock fn() {
    return [this] { return now; };
  }
};

}  // namespace mirl::testing
