// A node script of the interop js folder as a child process: commands go to
// its stdin, its stdout is read line by line with deadlines, and it is
// killed by PID when the object goes.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace p2p::interop {

inline std::string jsFolder() { return std::string(MIRL_SOURCE_DIR) + "/tests/interop/js"; }

// True when node runs and the pinned packages are installed. Installs them
// with `npm ci` when missing, under a lock so parallel tests do not race.
inline bool nodePeersAvailable() {
  if (std::system("node --version > /dev/null 2>&1") != 0) return false;
  const std::string folder = jsFolder();
  const std::string marker = folder + "/node_modules/libp2p/package.json";
  if (std::filesystem::exists(marker)) return true;
  const std::string lockPath = folder + "/.npm-install.lock";
  int lock = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  flock(lock, LOCK_EX);
  bool ok = std::filesystem::exists(marker) ||
            std::system(("cd '" + folder + "' && npm ci --no-audit --no-fund > /dev/null 2>&1")
                            .c_str()) == 0;
  flock(lock, LOCK_UN);
  ::close(lock);
  return ok;
}

class NodeProcess {
 public:
  static std::unique_ptr<NodeProcess> start(const std::string& script,
                                            const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);  // a write to a peer that died must not end the test
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const std::string folder = jsFolder();
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> words{"node", script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(in[1]);
      return nullptr;
    }
    return std::unique_ptr<NodeProcess>(new NodeProcess(pid, out[0], in[1]));
  }

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    ::close(stdin_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ::close(stdout_);
  }

  pid_t pid() const { return pid_; }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next stdout line, or nullopt at end of output or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        seen_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poller{stdout_, POLLIN, 0};
      if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The rest of the first line starting with "<word> " (and `also`, if
  // given) within `limit`; nullopt otherwise. An "ERROR" line ends the wait.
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

  // Every line read so far, for failure messages.
  std::string transcript() const {
    std::string text;
    for (const auto& line : seen_) text += line + "\n";
    return text;
  }

 private:
  NodeProcess(pid_t pid, int out, int in) : pid_(pid), stdout_(out), stdin_(in) {}

  pid_t pid_;
  int stdout_;
  int stdin_;
  std::string pending_;
  std::vector<std::string> seen_;
};

}  // namespace p2p::interop
