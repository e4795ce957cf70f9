// Running an external program without a shell and collecting what it writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "p2p/common/result.hpp"

namespace mirl {

struct ProgramCommand {
  // A path, or a bare name looked up in PATH (relative to workDir).
  std::string file;
  std::vector<std::string> args;  // args[0] is the program's own name
  std::string workDir;            // "" keeps ours
  std::size_t maxOutputBytes = 1024 * 1024;
};

struct ProgramOutcome {
  bool exited = false;  // else ended by `signal`
  int exitStatus = 0;
  int signal = 0;
  bool outputOverflowed = false;  // the program was killed once output passed the limit
  std::string output;             // standard output and error, in the order written
};

// Starts the program with the null device as input and one pipe for both
// outputs, reads until it ends and reaps it. No time limit: the program runs
// as long as it likes, but output beyond the limit ends it (SIGKILL). Fails
// when the program cannot be started (not found, not executable, no such
// working directory).
p2p::Result<ProgramOutcome> runProgram(const ProgramCommand& command);

}  // namespace mirl
