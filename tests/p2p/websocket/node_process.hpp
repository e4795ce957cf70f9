// A node script from tests/interop/js as a child process: stdout read line by
// line with deadlines, killed by PID when the test is done.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace p2p::testing {

class NodeProcess {
 public:
  static std::string scriptFolder() { return std::string(MIRL_SOURCE_DIR) + "/tests/interop/js"; }

  // True when node runs and the pinned packages are installed (npm ci once
  // from the lock file if they are not).
  static bool available() {
    static const bool ready = [] {
      if (std::system("node --version > /dev/null 2>&1") != 0) return false;
      const std::string folder = scriptFolder();
      if (std::filesystem::exists(folder + "/node_modules/libp2p/package.json")) return true;
      return std::system(
                 ("cd '" + folder + "' && npm ci --no-audit --no-fund > /dev/null 2>&1").c_str()) ==
             0;
    }();
    return ready;
  }

  // Starts `node <script> args...` with stdout piped to us.
  static std::unique_ptr<NodeProcess> start(const std::string& script,
                                            const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> words{"node", scriptFolder() + "/" + script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
      close(pipeFds[0]);
      return nullptr;
    }
    return std::unique_ptr<NodeProcess>(new NodeProcess(pid, pipeFds[0]));
  }

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }

  // The next stdout line without its line feed; nullopt at the end of the
  // output or when `timeout` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poller{fd_, POLLIN, 0};
      if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The rest of the next line that starts with "<word> ", skipping others;
  // nullopt on an "ERROR" line (kept in lastError()), end of output or timeout.
  std::optional<std::string> expect(const std::string& word, std::chrono::milliseconds timeout) {
    while (auto line = readLine(timeout)) {
      if (line->rfind(word + " ", 0) == 0) return line->substr(word.size() + 1);
      if (line->rfind("ERROR", 0) == 0) {
        lastError_ = *line;
        return std::nullopt;
      }
    }
    lastError_ = "no \"" + word + "\" line from the node script";
    return std::nullopt;
  }

  const std::string& lastError() const { return lastError_; }

 private:
  NodeProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  pid_t pid_;
  int fd_;
  std::string pending_;
  std::string lastError_;
};

}  // namespace p2p::testing
