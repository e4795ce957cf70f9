// Plain sockets to a loopback HTTP server, for tests that need to send
// malformed or slow requests; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirl::testing {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer closes, `limit` passes, or (with `untilComplete`)
  // a whole response with Content-Length has come. nullopt on time-out.
  std::optional<std::string> read(std::chrono::milliseconds limit, bool untilComplete = true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (untilComplete && complete()) return received_;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        return received_;
      }
      received_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  bool closedByPeer() const { return closed_; }
  // Clears what was read so far (the next response on a kept connection).
  void reset() { received_.clear(); }

 private:
  bool complete() const {
    const auto headEnd = received_.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const auto at = received_.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd) return false;
    const std::size_t length = std::stoul(received_.substr(at + 16));
    return received_.size() >= headEnd + 4 + length;
  }
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// One GET on a fresh connection; the whole response text ("" on failure).
inline std::string httpGet(std::uint16_t port, const std::string& target,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  RawConnection connection(port);
  if (!connection.send("GET " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return "";
  }
  return connection.read(limit).value_or("");
}

inline std::string bodyOf(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace mirl::testing
