#include "service/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace mirl {

namespace {

// Closes the socket on every way out.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool positiveDecimal(const char* text, unsigned long long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0;
}

}  // namespace

SystemdNotifySettings parseSystemdNotifySettings(const char* notifySocket, const char* watchdogUsec,
                                                 const char* watchdogPid, long ourPid) {
  SystemdNotifySettings settings;
  if (notifySocket != nullptr) {
    const std::string_view name(notifySocket);
    // sun_path keeps a path's terminating NUL; an abstract name needs none.
    const bool fits = name.size() < sizeof(sockaddr_un{}.sun_path);
    if (fits && name.size() > 1 && (name.front() == '/' || name.front() == '@')) {
      settings.socket = name;
    }
  }
  unsigned long long usec = 0;
  unsigned long long pid = 0;
  const bool ours = watchdogPid == nullptr || (positiveDecimal(watchdogPid, pid) &&
                                               pid == static_cast<unsigned long long>(ourPid));
  // Up to a year: systemd's own limit is far below what overflows here.
  constexpr unsigned long long kLongestWatchdog = 365ULL * 24 * 3600 * 1000000;
  if (ours && positiveDecimal(watchdogUsec, usec) && usec <= kLongestWatchdog) {
    settings.watchdog = std::chrono::microseconds(usec);
  }
  return settings;
}

const SystemdNotifySettings& systemdNotifySettings() {
  static const SystemdNotifySettings settings =
      parseSystemdNotifySettings(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                 std::getenv("WATCHDOG_PID"), static_cast<long>(::getpid()));
  return settings;
}

bool sendSystemdNotification(const std::string& socket, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.size() < 2 || socket.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  // "@name" is the abstract name "\0name"; its length counts no terminator.
  if (socket.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());

  OwnedFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return false;
  const ssize_t sent = ::sendto(fd.fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

void notifySystemd(std::string_view state) {
  const auto& settings = systemdNotifySettings();
  if (!settings.socket.empty()) (void)sendSystemdNotification(settings.socket, state);
}

}  // namespace mirl
