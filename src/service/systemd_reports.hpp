// What the node tells systemd while it runs in service mode: that it is up,
// how many peers it has and whether it is reachable, and that its I/O
// thread is alive. Nothing at all without $NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "p2p/host/host_events.hpp"
#include "p2p/host/host_facade.hpp"

namespace mirl {

// The STATUS= text `systemctl status` shows, e.g.
// "3 peers connected, reachability public".
std::string systemdStatusText(std::size_t connectedPeers, p2p::Reachability reachability);

// How often the I/O thread pings the watchdog: half its time-out, as
// sd_watchdog_enabled(3) advises, and not more often than every 10 ms.
std::chrono::milliseconds watchdogPingInterval(std::chrono::microseconds watchdog);

// Sends READY=1 (the node address is printed), then starts on the host's
// I/O thread a job that sends STATUS= when the peer count or the
// reachability changed (looked at once a second, so at most one a second)
// and WATCHDOG=1 every watchdogPingInterval when systemd set a watchdog.
// The pings come from the I/O thread itself, so a stuck I/O thread goes
// silent and systemd restarts the node. The job ends when the host closes.
void reportServiceReady(p2p::HostFacade& host);

}  // namespace mirl
