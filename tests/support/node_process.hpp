// Our node program as a child process with its own folder (configuration,
// key, logs, mirl_server folder), its own public address (answered by a local
// address service), its explorer URL, and pipes on its standard streams.
// Every wait is bounded; the process is killed by its PID when this ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/local_http_server.hpp"
#include "support/temp_folder.hpp"

namespace mirl::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers GET /<address> with that address: each node asks for its own.
inline LocalHttpServer& addressService() {
  static LocalHttpServer service([](const std::string& head, int connection) {
    const auto begin = head.find(" /") + 2;
    const auto end = head.find(' ', begin);
    sendAll(connection, httpResponse(200, head.substr(begin, end - begin)));
  });
  return service;
}

class NodeProcess {
 public:
  struct Options {
    // What the address service tells this node; 127.0.0.x all reach it, so
    // the printed node address works for -d.
    std::string publicIP = "127.0.0.1";
    std::string sourcePort = "0";
    std::string serverPath = "srv";  // [server] path, relative to the node's folder
    std::string explorer = "http://127.0.0.1:1/";
    // Appended to the node's configuration file as it is (further sections).
    std::string extraConfig{};
    std::vector<std::string> extraArgs{};
    // When set, the address lookup asks this URL instead of the shared service.
    std::string addressUrl{};
    // Runs in the child between fork and exec (async-signal-safe calls only):
    // resource limits, a mount namespace of its own.
    std::function<void()> beforeExec{};
  };

  explicit NodeProcess(const Options& options) : dir_(makeTempDir("mirl-node")) {
    for (const char* folder : {"srv", "logs", "keys"}) fs::create_directories(dir_ / folder);
    std::ofstream(dir_ / "node.ini")
        << "[server]\npath = " << options.serverPath << "\nsourcePort = " << options.sourcePort
        << "\n[explorer]\nserver = " << options.explorer
        << "\n[log]\npath = logs\n[nodeKey]\npath = keys\n"
        << options.extraConfig;
    std::vector<std::string> argv = {MIRL_NODE_BINARY, "-config", "node.ini"};
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    start(argv,
          options.addressUrl.empty() ? addressService().url("/" + options.publicIP)
                                     : options.addressUrl,
          options.beforeExec);
  }
  NodeProcess() : NodeProcess(Options{}) {}
  ~NodeProcess() {
    closeStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }

  // Writes the node's mirl_server (a shell script body) into its srv folder.
  void writeServer(const std::string& body) const {
    const fs::path file = dir_ / "srv" / "mirl_server";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms(0755));
  }

  bool write(const std::string& text) {
    if (in_ < 0) return false;
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void interrupt() { ::kill(pid_, SIGINT); }

  // Waits until standard output holds `text` (from `from` on); its offset.
  std::optional<std::size_t> waitForOutput(const std::string& text,
                                           std::chrono::milliseconds limit = 30s,
                                           std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto at = out_text_.find(text, from); at != std::string::npos) return at;
      if (!pump(deadline)) return std::nullopt;
    }
  }
  // True once the main log holds `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pump(std::min(deadline, std::chrono::steady_clock::now() + 50ms));
    }
    return true;
  }

  // The node address this node printed ("" if it printed none in time).
  std::string address() {
    const std::string prefix = "Run './mirl-p2p-node -d ";
    const auto at = waitForOutput("' on another console.\n");
    if (!at) return "";
    const auto begin = out_text_.rfind(prefix, *at);
    if (begin == std::string::npos) return "";
    return out_text_.substr(begin + prefix.size(), *at - begin - prefix.size());
  }
  std::string peerId() {
    const std::string text = address();
    return text.substr(text.rfind('/') + 1);
  }

  // Exit status (or 128 + signal) within `limit`; reads the pipes meanwhile.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(std::min(deadline, std::chrono::steady_clock::now() + 20ms));
    }
    while (pump(std::chrono::steady_clock::now() + 50ms)) {
    }
    return exit_;
  }

  const std::string& out() {
    pump(std::chrono::steady_clock::now());
    return out_text_;
  }
  const std::string& err() {
    pump(std::chrono::steady_clock::now());
    return err_text_;
  }
  std::string log() const { return readText(dir_ / "logs" / "mirl-p2p-node.log"); }
  std::string discoverLog() const { return readText(dir_ / "logs" / "mirl-p2p-node-discover.log"); }

 private:
  static std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void start(const std::vector<std::string>& argv, const std::string& addressUrl,
             const std::function<void()>& beforeExec) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> cargv;
    for (const auto& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::setenv("MIRL_PUBLIC_IP_URL", addressUrl.c_str(), 1);
      // A test run from a shell without job control inherits SIGINT ignored;
      // the node starts with the default, as from a terminal.
      ::signal(SIGINT, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      if (beforeExec) beforeExec();
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);  // writing to a node that ended must not end the test
  }

  // Reads what is there until `deadline`; false once both pipes are done or
  // the deadline passed without anything new.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    bool got = false;
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(fds, 2, got ? 0 : static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready <= 0) return got;
      int* owned[2] = {&out_, &err_};
      std::string* sinks[2] = {&out_text_, &err_text_};
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          sinks[i]->append(chunk, static_cast<std::size_t>(n));
        } else {
          ::close(*owned[i]);
          *owned[i] = -1;
        }
        got = true;
      }
    }
    return got;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> exit_;
};

}  // namespace mirl::testing
