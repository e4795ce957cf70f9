// The systemd notifications: the settings read from the environment, one
// datagram per notification to a path or abstract socket, and the real node
// telling a datagram socket of the test READY=1, STATUS=, WATCHDOG=1 and
// STOPPING=1 as systemd would receive them.
#include "service/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "service/systemd_reports.hpp"
#include "support/node_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// A datagram socket like systemd's notification socket: bound to `name` (a
// path, or "@name" in the abstract namespace), with the sender's
// credentials on each datagram, as systemd checks NotifyAccess= with them.
class NotifySocket {
 public:
  struct Datagram {
    std::string text;
    pid_t sender;
  };

  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    const int on = 1;
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << name_ << ": " << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_.front() == '/') ::unlink(name_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& name() const { return name_; }

  // The next datagram within `limit`.
  std::optional<Datagram> next(std::chrono::milliseconds limit = 30s) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n < 0) return std::nullopt;
    Datagram got{std::string(text, static_cast<std::size_t>(n)), -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        got.sender = credentials.pid;
      }
    }
    return got;
  }

  // Datagrams until one that starts with `prefix` (included); empty when
  // none came in time.
  std::vector<Datagram> until(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    std::vector<Datagram> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto datagram = next(std::max(left, 0ms));
      if (!datagram) return {};
      got.push_back(*datagram);
      if (datagram->text.starts_with(prefix)) return got;
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(SystemdNotifySettings, ReadAsSystemdMeansThem) {
  const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, '/');
  const std::string tooLong(sizeof(sockaddr_un{}.sun_path), '/');
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    std::string wantSocket;
    std::optional<std::chrono::microseconds> wantWatchdog;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "", std::nullopt},
      {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", std::nullopt},
      {"@abstract/name", "30000000", nullptr, "@abstract/name", 30s},
      {"relative/path", nullptr, nullptr, "", std::nullopt},
      {"@", nullptr, nullptr, "", std::nullopt},
      {"", nullptr, nullptr, "", std::nullopt},
      {longest.c_str(), nullptr, nullptr, longest, std::nullopt},
      {tooLong.c_str(), nullptr, nullptr, "", std::nullopt},
      // The watchdog is ours only when WATCHDOG_PID is unset or names us.
      {"/s", "500000", "4242", "/s", 500ms},
      {"/s", "500000", "4243", "/s", std::nullopt},
      {"/s", "500000", "x", "/s", std::nullopt},
      {"/s", "0", nullptr, "/s", std::nullopt},
      {"/s", "-5", nullptr, "/s", std::nullopt},
      {"/s", "12abc", nullptr, "/s", std::nullopt},
      {"/s", "", nullptr, "/s", std::nullopt},
      {"/s", "99999999999999999999999", nullptr, "/s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseSystemdNotifySettings(c.socket, c.usec, c.pid, 4242);
    EXPECT_EQ(got.socket, c.wantSocket) << (c.socket ? c.socket : "(unset)");
    EXPECT_EQ(got.watchdog, c.wantWatchdog) << (c.usec ? c.usec : "(unset)");
  }
}

TEST(SystemdNotification, OneDatagramToAPathOrAnAbstractSocket) {
  testing::TempFolder folder("mirl-notify");
  NotifySocket atPath(folder.path() + "/notify");
  NotifySocket abstract("@mirl-notify-test-" + std::to_string(::getpid()));
  for (NotifySocket* socket : {&atPath, &abstract}) {
    ASSERT_TRUE(sendSystemdNotification(socket->name(), "READY=1\nSTATUS=up"));
    auto got = socket->next(5s);
    ASSERT_TRUE(got) << socket->name();
    EXPECT_EQ(got->text, "READY=1\nSTATUS=up");
    EXPECT_EQ(got->sender, ::getpid());
  }
  EXPECT_FALSE(sendSystemdNotification(folder.path() + "/nobody-listens", "READY=1"));
  EXPECT_FALSE(sendSystemdNotification("", "READY=1"));
  EXPECT_FALSE(sendSystemdNotification("not/absolute", "READY=1"));
}

TEST(SystemdReports, StatusTextAndWatchdogInterval) {
  EXPECT_EQ(systemdStatusText(0, p2p::Reachability::kUnknown),
            "0 peers connected, reachability unknown");
  EXPECT_EQ(systemdStatusText(1, p2p::Reachability::kPublic),
            "1 peer connected, reachability public");
  EXPECT_EQ(systemdStatusText(12, p2p::Reachability::kPrivate),
            "12 peers connected, reachability private");
  EXPECT_EQ(watchdogPingInterval(60s), 30s);
  EXPECT_EQ(watchdogPingInterval(3ms), 10ms);
}

// The node under systemd: READY=1 once its address is printed, STATUS= at
// once and again when a peer comes, WATCHDOG=1 every half of WATCHDOG_USEC,
// STOPPING=1 when the stop begins; every datagram from the node's own
// process (NotifyAccess=main), none from a node without NOTIFY_SOCKET.
TEST(SystemdReports, NodeToldSystemdItsLifeUntilTheStop) {
  struct Case {
    const char* stop;
    bool interrupt;  // SIGINT, or else the end of console input
  };
  for (const Case& c : {Case{"SIGINT", true}, Case{"end of input", false}}) {
    SCOPED_TRACE(c.stop);
    testing::TempFolder folder("mirl-notify");
    NotifySocket systemd(folder.path() + "/notify");
    std::optional<testing::NodeProcess> node;
    {
      testing::ScopedEnv socket("NOTIFY_SOCKET", systemd.name());
      testing::ScopedEnv watchdog("WATCHDOG_USEC", "200000");
      testing::ScopedEnv watchdogPid("WATCHDOG_PID", std::nullopt);
      node.emplace();
    }
    auto untilReady = systemd.until("READY=1");
    ASSERT_EQ(untilReady.size(), 1u) << "READY=1 must be the first notification";
    EXPECT_EQ(untilReady[0].sender, node->pid());
    // READY=1 comes after the node address is printed.
    EXPECT_FALSE(node->address().empty());
    auto untilStatus = systemd.until("STATUS=");
    ASSERT_FALSE(untilStatus.empty());
    EXPECT_EQ(untilStatus.back().text, "STATUS=0 peers connected, reachability unknown");
    // Pinged every 100 ms: a few pings come, and the status stays as it was.
    for (int i = 0; i < 3; ++i) {
      auto ping = systemd.next(5s);
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->text, "WATCHDOG=1");
      EXPECT_EQ(ping->sender, node->pid());
    }

    // A second node, not run by systemd, joins: the status says so.
    testing::NodeProcess peer(testing::NodeProcess::Options{.extraArgs = {"-d", node->address()}});
    auto untilPeer = systemd.until("STATUS=1 peer connected");
    ASSERT_FALSE(untilPeer.empty()) << "no STATUS= for the new peer";
    for (const auto& datagram : untilPeer) EXPECT_EQ(datagram.sender, node->pid());

    if (c.interrupt) {
      node->interrupt();
    } else {
      node->closeStdin();
    }
    auto untilStopping = systemd.until("STOPPING=1");
    ASSERT_FALSE(untilStopping.empty()) << "no STOPPING=1";
    for (const auto& datagram : untilStopping) {
      EXPECT_EQ(datagram.sender, node->pid());
      EXPECT_NE(datagram.text, "READY=1");
    }
    EXPECT_EQ(node->waitExit(), 0);
  }
}

}  // namespace
}  // namespace mirl
