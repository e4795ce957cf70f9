// Helpers for the fault tests: chat checks between node processes, what a
// node holds open, and a TCP listener that accepts and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/chat_network.hpp"
#include "support/eventually.hpp"
#include "support/node_process.hpp"

namespace mirl::testing {

// `from` says `text`; true once `to` printed it as a line of `from`.
inline bool saysAndIsHeard(ChatNode& from, ChatNode& to, const std::string& text,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const std::size_t seen = to.process->out().size();
  from.process->write(text + "\n");
  return to.process
      ->waitForOutput("\n" + from.shortId + ": " + text + "\n", limit, seen > 0 ? seen - 1 : 0)
      .has_value();
}

inline std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where the targets of a process's open descriptors point.
inline std::vector<std::string> openFileTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return targets;
}

// True while the process exists and is not a zombie.
inline bool processRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Accepts TCP connections on 127.0.0.1 and keeps them, silent, until it ends.
class SilentTcpListener {
 public:
  SilentTcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentTcpListener() {
    for (const int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // True once a connection came in within `limit`.
  bool waitForConnection(std::chrono::milliseconds limit) {
    return eventually(
        [this] {
          const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd >= 0) accepted_.push_back(fd);
          return !accepted_.empty();
        },
        limit);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace mirl::testing
