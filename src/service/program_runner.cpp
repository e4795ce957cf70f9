#include "service/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

extern char** environ;

namespace mirl {

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ready() const { return actionsReady_ && attributesReady_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

p2p::Status prepare(SpawnSetup& setup, int pipeWriteEnd, const std::string& workDir) {
  auto* actions = setup.actions();
  if (posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions, pipeWriteEnd, STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(actions, pipeWriteEnd, STDERR_FILENO) != 0 ||
      // Our sockets and files are none of the program's business.
      posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1) != 0) {
    return p2p::makeError("cannot prepare the program's files");
  }
  if (!workDir.empty() && posix_spawn_file_actions_addchdir_np(actions, workDir.c_str()) != 0) {
    return p2p::makeError("cannot prepare the program's working directory");
  }
  // The node may block or ignore signals for its own handling; the program
  // starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ}) {
    sigaddset(&defaults, signal);
  }
  auto* attributes = setup.attributes();
  if (posix_spawnattr_setsigmask(attributes, &none) != 0 ||
      posix_spawnattr_setsigdefault(attributes, &defaults) != 0 ||
      // Its own process group: a limit ends the program and all it started.
      posix_spawnattr_setpgroup(attributes, 0) != 0 ||
      posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                               POSIX_SPAWN_SETPGROUP) != 0) {
    return p2p::makeError("cannot prepare the program's signals");
  }
  return {};
}

// Waits for the child, retrying on interrupts.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The process group of the program running now (0: none). Reaping happens
// under the lock, so a group ID here always belongs to our unreaped program.
std::mutex runningMutex;
pid_t runningGroup = 0;

// Ends the program's group while the program itself is not yet reaped (so
// the group's ID cannot belong to anybody else), then reaps it.
int killGroupAndReap(pid_t pid) {
  std::lock_guard lock(runningMutex);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  runningGroup = 0;
  return reap(pid);
}

// Reaps the program if it has ended; its pid when it has.
pid_t reapIfEnded(pid_t pid, int& status) {
  std::lock_guard lock(runningMutex);
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  if (ended == pid) runningGroup = 0;
  return ended;
}

// Appends what the pipe holds now, without waiting.
void drainAvailable(int fd, ProgramOutcome& outcome, std::size_t limit) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const auto length = static_cast<std::size_t>(got);
    if (length > limit - outcome.output.size()) {
      outcome.outputOverflowed = true;
      return;
    }
    outcome.output.append(buffer, length);
  }
}

}  // namespace

void stopRunningProgram() {
  std::lock_guard lock(runningMutex);
  if (runningGroup > 0) ::kill(-runningGroup, SIGKILL);
}

p2p::Result<ProgramOutcome> runProgram(const ProgramCommand& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return p2p::makeError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  // The child's end blocks as usual; only our reading end is non-blocking.
  ::fcntl(writeEnd.get(), F_SETFL, 0);

  SpawnSetup setup;
  if (!setup.ready()) return p2p::makeError("cannot prepare the program start");
  if (auto prepared = prepare(setup, writeEnd.get(), command.workDir); !prepared) {
    return prepared.error();
  }
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 1);
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int started = 0;
  {
    std::lock_guard lock(runningMutex);
    // posix_spawnp searches PATH only for a name without a slash.
    started = posix_spawnp(&pid, command.file.c_str(), setup.actions(), setup.attributes(),
                           argv.data(), environ);
    if (started == 0) runningGroup = pid;
  }
  writeEnd.reset();
  if (started != 0) {
    return p2p::makeError("cannot start " + command.file + ": " + std::strerror(started));
  }

  ProgramOutcome outcome;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + command.timeLimit;
  // False once every writer closed the pipe; the program may still run.
  bool pipeOpen = true;
  while (true) {
    if (command.timeLimit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      outcome.timedOut = true;
      status = killGroupAndReap(pid);
      break;
    }
    pollfd ready{pipeOpen ? readEnd.get() : -1, POLLIN, 0};
    // The timeout lets us notice a program that ended while something it
    // started still holds the pipe open, and a time limit that passed.
    const int polled = ::poll(&ready, 1, pipeOpen ? 100 : 10);
    if (polled > 0) {
      const std::size_t before = outcome.output.size();
      drainAvailable(readEnd.get(), outcome, command.maxOutputBytes);
      if (outcome.outputOverflowed) {
        status = killGroupAndReap(pid);
        break;
      }
      if (outcome.output.size() == before && (ready.revents & (POLLHUP | POLLERR)) != 0) {
        pipeOpen = false;  // the program is ending, or closed its outputs and runs on
      } else {
        continue;
      }
    }
    const pid_t ended = reapIfEnded(pid, status);
    if (ended == pid) {
      if (pipeOpen) drainAvailable(readEnd.get(), outcome, command.maxOutputBytes);
      break;
    }
    if (ended < 0 && errno != EINTR) {
      return p2p::makeError(std::string("cannot wait for the program: ") + std::strerror(errno));
    }
  }
  if (status < 0) return p2p::makeError("cannot wait for the program");
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace mirl
