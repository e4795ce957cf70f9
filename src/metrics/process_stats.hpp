// The standard process families, read from /proc for this process.
#pragma once

#include <cstdint>
#include <optional>

namespace mirl::metrics {

struct ProcessStats {
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> openFds;
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

// Each reading that /proc does not give (not Linux, or unreadable) stays empty.
ProcessStats readProcessStats();

}  // namespace mirl::metrics
