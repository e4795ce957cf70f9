// Runs a program to its end with captured standard output and error, bounded
// in time: a program still running at the deadline is killed by its PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mirl::testing {

// Forks a child, points its standard output and error at two pipes and drains both in one poll
// loop until each reaches end of file or time runs out, then reaps the child. Reading the two
// together keeps a child that fills one pipe from blocking while the parent waits on the other.
// Output gathered before a timeout is kept in the result.
struct ProgramRun {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when it did not exit normally
  bool timedOut = false;
};

// `asUser`, when set, is the user id the program runs under (needs root).
inline ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& workDir,
                             std::optional<uid_t> asUser = std::nullopt,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ProgramRun run;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec drops the original pipe ends at execv; the dup2 copies on 1 and 2 don't inherit
  // the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return run;
  std::vector<char*> cargv;
  // Borrows the strings in argv, which outlive the call; execv needs the closing null.
  for (const auto& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    // Comes before chdir, so workDir must be reachable by that user. Setup failures show up as
    // exit statuses: 125 here, 126 for chdir, 127 for execv.
    if (asUser && ::setuid(*asUser) != 0) ::_exit(125);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds only: 0.7 ms left truncates to 0 and counts as timed out.
    if (left.count() <= 0) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can still be waited on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal, such as the SIGKILL above, leaves exitStatus at -1.
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace mirl::testing
