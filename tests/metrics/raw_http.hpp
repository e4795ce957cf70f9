// Plain sockets to a loopback HTTP server, for tests that need to send
// malformed or slow requests; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a client that sends without end was allowed to send.
struct StreamOutcome {
  bool closedByPeer = false;  // closed or reset by the server
  std::size_t bytesSent = 0;  // taken by the kernel before that
  std::string response;       // what came back (may be lost to a reset)
};

// Connects and sends `chunk(i)` for i = 0, 1, ... as fast as the socket takes
// them, until the server closes or resets the connection, `maxBytes` were
// sent or `limit` passed. The send buffer is kept small, so bytesSent is what
// the server read plus what the kernels hold, not what a large buffer took.
inline StreamOutcome streamUntilCut(std::uint16_t port,
                                    const std::function<std::string(std::size_t)>& chunk,
                                    std::size_t maxBytes, std::chrono::milliseconds limit) {
  StreamOutcome outcome;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome;
  const int sendBuffer = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return outcome;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  std::size_t index = 0;
  while (!outcome.closedByPeer && outcome.bytesSent < maxBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        outcome.response.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        outcome.closedByPeer = true;
      }
      continue;
    }
    if (pending.empty()) pending = chunk(index++);
    const ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      outcome.bytesSent += static_cast<std::size_t>(sent);
      pending.erase(0, static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      outcome.closedByPeer = true;
    }
  }
  ::close(fd);
  return outcome;
}

// Requests that never end, each as its chunks: the endpoint must cut them
// once the head (or body) passes its limit, not keep reading.
struct EndlessRequest {
  const char* name;
  std::function<std::string(std::size_t)> chunk;
};
inline std::vector<EndlessRequest> endlessRequests() {
  const auto after = [](std::string first, std::function<std::string(std::size_t)> rest) {
    return [first, rest](std::size_t i) { return i == 0 ? first : rest(i); };
  };
  const auto filler = [](char c) { return [c](std::size_t) { return std::string(4096, c); }; };
  return {
      {"bytes without a line end", filler('A')},
      {"a target without end", after("GET /", filler('m'))},
      {"a header value without end", after("GET /metrics HTTP/1.1\r\nX-Big: ", filler('a'))},
      {"header fields without end", after("GET /metrics HTTP/1.1\r\n",
                                          [](std::size_t i) {
                                            std::string fields;
                                            for (int k = 0; k < 64; ++k)
                                              fields += "X-" + std::to_string(i) + "-" +
                                                        std::to_string(k) + ": y\r\n";
                                            return fields;
                                          })},
      {"a chunked body without end",
       after("POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
             [](std::size_t) { return "1000\r\n" + std::string(4096, 'b') + "\r\n"; })},
      {"binary garbage",
       [](std::size_t i) {
         std::string bytes(4096, '\0');
         std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
         for (auto& byte : bytes) {
           x ^= x << 13;
           x ^= x >> 17;
           x ^= x << 5;
           byte = static_cast<char>(x);
         }
         return bytes;
       }},
  };
}

inline std::string bodyOf(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace mirl::testing
