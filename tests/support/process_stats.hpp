// What a process holds, read from /proc: resident memory and open
// descriptors. Tests that attack a node process compare these against a
// baseline taken before the attack.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mirl::testing {

// Resident set size in KiB; -1 when the process is gone.
inline long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Number of open descriptors; -1 when the process is gone.
inline long openDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  return static_cast<long>(std::distance(entries, std::filesystem::directory_iterator{}));
}

}  // namespace mirl::testing
