// A node script that takes commands on stdin: the shared node peer helper
// (npm ci under its lock, spawning, killing by PID) plus writing lines to the
// script and waiting for an answer line.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interop/node_peer.hpp"

namespace p2p::interop {

class NodeProcess {
 public:
  // nullptr and `error` set when node, the packages or the process fail.
  static std::unique_ptr<NodeProcess> start(const std::string& script,
                                            const std::vector<std::string>& args,
                                            std::string& error) {
    signal(SIGPIPE, SIG_IGN);  // a write to a script that died must not end the test
    if (error = ensureNodeModules(); !error.empty()) return nullptr;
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
    std::vector<std::string> argv{node, script};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = detail::spawn(argv, nodeScriptsDir(), out[1], in[0]);
    ::close(out[1]);
    ::close(in[0]);
    if (pid < 0) {
      ::close(out[0]);
      ::close(in[1]);
      error = "cannot start node";
      return nullptr;
    }
    return std::unique_ptr<NodeProcess>(new NodeProcess(pid, out[0], in[1]));
  }

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    ::close(stdin_);  // the script ends itself when its input ends
    detail::killAndReap(pid_);
    ::close(stdout_);
  }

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
      if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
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
