// A tiny HTTP/1.1 server on 127.0.0.1 for the lookup tests: one connection at
// a time, each answered by a handler and then closed. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirl::testing {

using Clock = std::chrono::steady_clock;

// Sends all of data, giving up when the peer is gone or stops reading for 5 s.
inline bool sendAll(int fd, std::string_view data) {
  // send() may take only part of the data, so what it took is cut off the front and the rest goes
  // round again. The 5 s limit is for each wait, not for the whole call.
  while (!data.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 5000) <= 0) return false;
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that would
    // end the test program.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// extraHeaders goes in as it is, so each header in it must end with its own \r\n, such as "X-A:
// 1\r\n".
inline std::string httpResponse(int status, std::string_view body,
                                std::string_view extraHeaders = "") {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n";
  response += extraHeaders;
  response += "\r\n";
  response += body;
  return response;
}

// The request body after the head, read up to its Content-Length (bounded).
inline std::string readRequestBody(const std::string& head, int connection) {
  // readHead() can take in the start of the body together with the head; those bytes come first
  // and count towards the length. The head must hold the empty line, as one given to a handler
  // does.
  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  const auto lengthAt = head.find("Content-Length: ");
  if (lengthAt == std::string::npos) return body;
  // 16 is the length of "Content-Length: "; stoul stops at the \r after the digits.
  const std::size_t length = std::stoul(head.substr(lengthAt + 16));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (body.size() < length && Clock::now() < deadline) {
    pollfd ready{connection, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  return body;
}

// The handler runs on the server's own thread, so state it shares with the test needs a lock or an
// atomic, and the destructor waits until it returns.
class LocalHttpServer {
 public:
  // Gets the request head (up to the empty line) and the connection.
  using Handler = std::function<void(const std::string& request, int connection)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays 0, so the kernel picks a free one and getsockname() below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    // An idle serve() sees the flag within about 50 ms. The socket is closed after the join,
    // because the thread polls it until then.
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view rest, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
  bool stopping() const { return stopping_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // For a handler that stalls: returns when the test is over (30 s at most).
  void holdUntilStopped() const {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!stopping_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listenFd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // An incomplete head comes back empty: the connection is then closed without being recorded
      // or answered.
      const std::string head = readHead(connection);
      if (!head.empty()) {
        {
          // Recorded before the handler runs, so a client that has its answer finds its request in
          // requests(). The lock ends first, so a handler may call requests() itself.
          std::lock_guard lock(mutex_);
          requests_.push_back(head);
        }
        handler_(head, connection);
      }
      ::close(connection);
    }
  }

  std::string readHead(int connection) const {
    std::string head;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!stopping_ && Clock::now() < deadline && head.size() < 65536) {
      pollfd ready{connection, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
      if (received <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(received));
      // The whole head is searched, since "\r\n\r\n" can arrive split over two reads.
      if (head.find("\r\n\r\n") != std::string::npos) return head;
    }
    return {};
  }

  Handler handler_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens.
inline std::uint16_t closedLoopbackPort() {
  // Binding to port 0 gets a port from the kernel; listen() is never called, and the socket is
  // closed before the port is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace mirl::testing
