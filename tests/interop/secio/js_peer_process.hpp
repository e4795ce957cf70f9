// Minimal child-process handling for the secio interop test: start a node
// script, read its stdout line by line with a deadline, kill it by PID.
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

namespace p2p::secio::testing {

class JsPeerProcess {
 public:
  // Starts `node <script> args...` in the interop js folder, stdout piped.
  static std::unique_ptr<JsPeerProcess> start(const std::string& script,
                                              const std::vector<std::string>& args) {
    const std::string folder = std::string(MIRL_SOURCE_DIR) + "/tests/interop/js";
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> argvText{"node", script};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
      close(pipeFds[0]);
      return nullptr;
    }
    return std::unique_ptr<JsPeerProcess>(new JsPeerProcess(pid, pipeFds[0]));
  }

  // True when node and the pinned packages are there (npm ci once if needed).
  static bool available() {
    if (std::system("node --version > /dev/null 2>&1") != 0) return false;
    const std::string folder = std::string(MIRL_SOURCE_DIR) + "/tests/interop/js";
    if (std::filesystem::exists(folder + "/node_modules/libp2p-secio/package.json")) return true;
    return std::system(
               ("cd '" + folder + "' && npm ci --no-audit --no-fund > /dev/null 2>&1").c_str()) ==
           0;
  }

  JsPeerProcess(const JsPeerProcess&) = delete;
  JsPeerProcess& operator=(const JsPeerProcess&) = delete;
  ~JsPeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next stdout line (without its line feed), or nullopt on end of output
  // or when the deadline passes.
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

  // The value of the next line that starts with "<word> ", or "" after an
  // "ERROR" line, end of output or timeout (then errorText holds what came).
  std::string expect(const std::string& word, std::chrono::milliseconds timeout,
                     std::string* errorText = nullptr) {
    while (auto line = readLine(timeout)) {
      if (line->rfind(word + " ", 0) == 0) return line->substr(word.size() + 1);
      if (line->rfind("ERROR", 0) == 0) {
        if (errorText != nullptr) *errorText = *line;
        return "";
      }
    }
    if (errorText != nullptr) *errorText = "no \"" + word + "\" line from the node peer";
    return "";
  }

 private:
  JsPeerProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  pid_t pid_;
  int fd_;
  std::string pending_;
};

}  // namespace p2p::secio::testing
