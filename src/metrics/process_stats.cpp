#include "metrics/process_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace mirl::metrics {

namespace {

std::string readSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // /proc files named here are a few hundred bytes.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  char c;
  while (text.size() < kMaxBytes && in.get(c)) text += c;
  return text;
}

// The fields of /proc/self/stat after the command name (which may hold
// spaces and parentheses, so it is skipped up to its last ')').
std::vector<std::string> statFieldsAfterName() {
  const std::string stat = readSmallFile("/proc/self/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), {}};
}

std::optional<double> bootTimeSeconds() {
  std::istringstream in(readSmallFile("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats stats;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);

  // After the name: state is field 3 of stat, so utime (14) is at index 11,
  // stime (15) at 12, starttime (22) at 19.
  const auto fields = statFieldsAfterName();
  if (fields.size() > 19 && ticks > 0) {
    try {
      stats.cpuSeconds = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
                         static_cast<double>(ticks);
      if (const auto boot = bootTimeSeconds()) {
        stats.startTimeSeconds =
            *boot + static_cast<double>(std::stoull(fields[19])) / static_cast<double>(ticks);
      }
    } catch (const std::exception&) {
    }
  }

  std::istringstream statm(readSmallFile("/proc/self/statm"));
  std::uint64_t size = 0, resident = 0;
  if (statm >> size >> resident && page > 0) {
    stats.residentBytes = resident * static_cast<std::uint64_t>(page);
  }

  std::error_code ec;
  std::uint64_t fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // The iterator's own descriptor is counted too; it is closed again.
  if (!ec && fds > 0) stats.openFds = fds - 1;
  return stats;
}

}  // namespace mirl::metrics
