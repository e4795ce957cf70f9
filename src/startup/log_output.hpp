// Where a logger hands its finished lines: one call per line.
#pragma once

#include <cstddef>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Writes the whole line or reports why not; never throws.
  virtual p2p::Status write(std::string_view line) = 0;
};

struct FileWriteOutcome {
  std::size_t stored = 0;  // bytes that reached the file
  int error = 0;           // errno when not all of them did
};

// Writes all of bytes to fd, going on after partial writes and interrupts.
FileWriteOutcome writeAllToFile(int fd, std::string_view bytes);

}  // namespace mirl
