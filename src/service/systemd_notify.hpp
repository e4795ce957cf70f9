// Telling systemd how the node is, with the notification protocol of
// sd_notify(3): each notification is one datagram of "KEY=VALUE" lines sent
// to the AF_UNIX socket named in $NOTIFY_SOCKET. Written here instead of
// linking libsystemd: it takes one socket and one sendto, systemd documents
// the protocol as stable, and the node gains no library and no build
// dependency for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirl {

// What systemd asks of this process, read from its environment.
struct SystemdNotifySettings {
  // $NOTIFY_SOCKET: an absolute path, or "@name" for the abstract namespace.
  // Empty when the process was not started by systemd with notification.
  std::string socket;
  // $WATCHDOG_USEC, when set, positive, and meant for this process
  // ($WATCHDOG_PID unset or ours): systemd restarts the service when no
  // WATCHDOG=1 comes within it.
  std::optional<std::chrono::microseconds> watchdog;
};

// From the variables' values (nullptr: unset) and our process ID. A socket
// name that is neither absolute nor abstract, or too long for an AF_UNIX
// address, counts as unset; so does a watchdog that is not a positive
// decimal number of microseconds.
SystemdNotifySettings parseSystemdNotifySettings(const char* notifySocket, const char* watchdogUsec,
                                                 const char* watchdogPid, long ourPid);

// This process's settings, read from the environment on the first call.
const SystemdNotifySettings& systemdNotifySettings();

// Sends `state` (e.g. "READY=1") as one datagram to `socket`, never waiting:
// a receiver that does not read loses the notification. False when `socket`
// is empty or unusable or the send failed.
bool sendSystemdNotification(const std::string& socket, std::string_view state);

// sendSystemdNotification to this process's $NOTIFY_SOCKET; without one it
// does nothing, so a node not run by systemd behaves as before.
void notifySystemd(std::string_view state);

}  // namespace mirl
