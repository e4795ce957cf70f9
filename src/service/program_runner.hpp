// Running an external program without a shell and collecting what it writes.
#pragma once

#include <chrono>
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
  // Zero: no limit. Past it the program and everything it started are killed.
  std::chrono::milliseconds timeLimit{0};
};

struct ProgramOutcome {
  bool exited = false;  // else ended by `signal`
  int exitStatus = 0;
  int signal = 0;
  bool outputOverflowed = false;  // the program was killed once output passed the limit
  bool timedOut = false;          // the program was killed once its time limit passed
  std::string output;             // standard output and error, in the order written
};

// Starts the program in a process group of its own with the null device as
// input and one pipe for both outputs, reads until it ends and reaps it.
// Output beyond maxOutputBytes or a run beyond timeLimit ends the whole group
// (SIGKILL), so a shell script's children go with it. Fails when the program
// cannot be started (not found, not executable, no such working directory).
p2p::Result<ProgramOutcome> runProgram(const ProgramCommand& command);

// Kills the group of the program that runs now, if one does: the process is
// about to end and must not leave it behind. Its runProgram call then returns
// as for a program ended by a signal.
void stopRunningProgram();

}  // namespace mirl
