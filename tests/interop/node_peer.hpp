// Third-party peers written for node, as child processes of a test: finds
// node, installs the pinned packages of a script folder (tests/interop/js for
// the SECIO-era line, tests/interop/autonat/js for the later one) with
// `npm ci` when they are missing (once per folder, under a lock, so parallel
// tests do not race), starts a script, reads its stdout lines with deadlines
// and kills it by PID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace p2p::interop {

using namespace std::chrono_literals;

// The folder of the node scripts of the SECIO-era line and their package.json.
inline std::string nodeScriptsDir() {
  return std::string(MIRL_SOURCE_DIR) + "/tests/interop/js";
}

// Where a script runs and how node starts it.
struct NodeScriptOptions {
  // Its folder, with package.json and package-lock.json; the script path and
  // relative paths in nodeArgs are taken from here.
  std::string dir = nodeScriptsDir();
  // Options for node before the script (e.g. {"--import", "./polyfill.mjs"}).
  std::vector<std::string> nodeArgs;
};

// Path of an executable found on PATH, or "".
inline std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string paths = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    const std::size_t end = std::min(paths.find(':', start), paths.size());
    const std::string candidate = paths.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// node, or "" when it is not installed.
inline std::string findNode() {
  if (const char* explicitNode = std::getenv("NODE"); explicitNode != nullptr && *explicitNode) {
    return explicitNode;
  }
  return findOnPath("node");
}

namespace detail {

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& workDir, int stdoutFd,
                   int stdinFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  pid_t pid = -1;
  // Change directory in a tiny shell so that posix_spawn needs no chdir.
  std::vector<std::string> shellArgv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", workDir};
  shellArgv.insert(shellArgv.end(), argv.begin(), argv.end());
  std::vector<char*> shellArgs;
  for (const auto& arg : shellArgv) shellArgs.push_back(const_cast<char*>(arg.c_str()));
  shellArgs.push_back(nullptr);
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, shellArgs.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status of `pid` within `limit`, or nullopt (the process then still runs).
inline std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

inline void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitExit(pid, 2s)) {
    ::kill(pid, SIGKILL);
    (void)waitExit(pid, 5s);
  }
}

}  // namespace detail

// Makes sure node_modules of `dir` is installed: runs `npm ci` there (from
// its package-lock.json) if not. Returns "" on success, else what went wrong.
inline std::string ensureNodeModules(const std::string& dir = nodeScriptsDir(),
                                     std::chrono::seconds limit = 900s) {
  // npm ci writes this file last, so a half-done install does not count.
  const std::string marker = dir + "/node_modules/.package-lock.json";
  if (std::filesystem::exists(marker)) return "";
  const std::string npm = findOnPath("npm");
  if (npm.empty()) return "npm not found";
  // One lock per checkout, outside the source tree.
  const std::string lockPath =
      (std::filesystem::temp_directory_path() /
       ("mirl-npm-ci-" + std::to_string(std::hash<std::string>{}(dir)) + ".lock"))
          .string();
  const int lock = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return "cannot open " + lockPath;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock);
      return "timed out waiting for another npm ci";
    }
    std::this_thread::sleep_for(200ms);
  }
  std::string error;
  if (!std::filesystem::exists(marker)) {  // another test may have finished it meanwhile
    const pid_t pid = detail::spawn({npm, "ci", "--no-audit", "--no-fund"}, dir, STDERR_FILENO);
    if (pid < 0) {
      error = "cannot start npm";
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto status = detail::waitExit(pid, std::max(left, std::chrono::milliseconds(1)));
      if (!status) {
        detail::killAndReap(pid);
        error = "npm ci timed out";
      } else if (*status != 0) {
        error = "npm ci failed with status " + std::to_string(*status);
      }
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return error;
}

// A node script running as a child process (from nodeScriptsDir() unless
// the options name another folder). Its stderr
// goes to the test's; its stdout is read line by line. Killed on destruction.
// Its stdin is a pipe that stays open while this object lives: a script can
// end itself when stdin ends, so it does not outlive a crashed test.
class NodePeer {
 public:
  // Starts `node <script> <args...>`; nullptr and `error` set on failure.
  static std::unique_ptr<NodePeer> start(const std::string& script,
                                         const std::vector<std::string>& args, std::string& error,
                                         const NodeScriptOptions& options = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a script that died must not end the test
    if (error = ensureNodeModules(options.dir); !error.empty()) return nullptr;
    const std::string node = findNode();
    if (node.empty()) {
      error = "node not found";
      return nullptr;
    }
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      error = "pipe failed";
      return nullptr;
    }
    std::vector<std::string> argv = {node};
    argv.insert(argv.end(), options.nodeArgs.begin(), options.nodeArgs.end());
    argv.push_back(script);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = detail::spawn(argv, options.dir, out[1], in[0]);
    ::close(out[1]);
    ::close(in[0]);
    if (pid < 0) {
      ::close(out[0]);
      ::close(in[1]);
      error = "cannot start node";
      return nullptr;
    }
    return std::unique_ptr<NodePeer>(new NodePeer(pid, out[0], in[1]));
  }

  ~NodePeer() {
    ::close(stdin_);  // a script that watches its input ends itself first
    stop();
    ::close(stdout_);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one command line to the script's standard input.
  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next stdout line without its newline; nullopt on timeout or end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        lines_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Skips lines until one starts with `prefix`; returns the rest of it.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = readLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
  }

  // The rest of the first line that starts with "<word> " (and contains
  // `also`, if given) within `limit`. An "ERROR" line ends the wait.
  std::optional<std::string> expect(const std::string& word, std::chrono::milliseconds limit,
                                    const std::string& also = "") {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = readLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(word + " ", 0) == 0 &&
          (also.empty() || line->find(also) != std::string::npos)) {
        return line->substr(word.size() + 1);
      }
      if (line->rfind("ERROR", 0) == 0) return std::nullopt;
    }
  }

  // Every line read so far (for failure messages).
  std::string transcript() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

  // Exit status within `limit`, or nullopt while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exitStatus_;
    exitStatus_ = detail::waitExit(pid_, limit);
    if (exitStatus_) pid_ = -1;
    return exitStatus_;
  }

  void stop() {
    detail::killAndReap(pid_);
    pid_ = -1;
  }

 private:
  NodePeer(pid_t pid, int stdoutFd, int stdinFd) : pid_(pid), stdout_(stdoutFd), stdin_(stdinFd) {}

  pid_t pid_;
  int stdout_;
  int stdin_;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> exitStatus_;
};

}  // namespace p2p::interop
