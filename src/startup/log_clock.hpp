// The time source of the logs; tests hand in a fixed one.
#pragma once

#include <chrono>

namespace mirl {

using LogTime = std::chrono::system_clock::time_point;
using LogClock = LogTime (*)();

// The real clock.
LogTime systemNow();

}  // namespace mirl
