#include "service/systemd_reports.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "p2p/autonat/reachability_tracker.hpp"
#include "p2p/common/spawn.hpp"
#include "p2p/net/async_signal.hpp"
#include "service/systemd_notify.hpp"

namespace mirl {

namespace {

using Clock = std::chrono::steady_clock;

// STATUS= is looked at this often, and so changes at most this often.
constexpr std::chrono::milliseconds kStatusCheck{1000};
constexpr std::chrono::milliseconds kShortestPing{10};

// Runs on the I/O thread until the host closes; woken at once by its
// closing, so it never holds up the I/O thread's end.
p2p::Task<void> reportLoop(std::weak_ptr<p2p::Host> weakHost,
                           std::optional<std::chrono::milliseconds> pingInterval) {
  std::shared_ptr<p2p::AsyncSignal> closing;
  std::uint64_t subscription = 0;
  if (auto host = weakHost.lock()) {
    closing = std::make_shared<p2p::AsyncSignal>(host->executor());
    subscription = host->subscribe([closing](const p2p::HostEvent& event) {
      if (event.kind == p2p::HostEventKind::kHostClosing) closing->notifyAll();
    });
  }
  std::string lastStatus;
  auto nextStatus = Clock::now();
  auto nextPing = Clock::now();
  while (closing) {
    auto host = weakHost.lock();
    if (!host || host->isClosed()) break;
    const auto now = Clock::now();
    if (now >= nextStatus) {
      nextStatus = now + kStatusCheck;
      std::string status = systemdStatusText(host->connectedPeers().size(), host->reachability());
      if (status != lastStatus) {
        notifySystemd("STATUS=" + status);
        lastStatus = std::move(status);
      }
    }
    if (pingInterval && now >= nextPing) {
      nextPing = now + *pingInterval;
      notifySystemd("WATCHDOG=1");
    }
    host.reset();  // not kept alive across the wait
    const auto wake = pingInterval ? std::min(nextStatus, nextPing) : nextStatus;
    if (co_await closing->waitUntil(wake)) break;
  }
  if (auto host = weakHost.lock(); host && subscription != 0) host->unsubscribe(subscription);
}

}  // namespace

std::string systemdStatusText(std::size_t connectedPeers, p2p::Reachability reachability) {
  return std::to_string(connectedPeers) + (connectedPeers == 1 ? " peer" : " peers") +
         " connected, reachability " + p2p::autonat::reachabilityName(reachability);
}

std::chrono::milliseconds watchdogPingInterval(std::chrono::microseconds watchdog) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2),
                  kShortestPing);
}

void reportServiceReady(p2p::HostFacade& host) {
  const auto& settings = systemdNotifySettings();
  if (settings.socket.empty()) return;
  notifySystemd("READY=1");
  std::optional<std::chrono::milliseconds> pingInterval;
  if (settings.watchdog) pingInterval = watchdogPingInterval(*settings.watchdog);
  // Started through the facade like the DHT: the job needs the host, which
  // only the I/O thread may touch.
  (void)host.run<bool>(
      [pingInterval](std::shared_ptr<p2p::Host> onIo) -> p2p::Task<p2p::Result<bool>> {
        if (onIo->isClosed()) co_return p2p::makeError(p2p::ErrorKind::kClosed, "host is closed");
        p2p::spawnDetached(onIo->executor(), reportLoop(onIo, pingInterval), onIo->config().log,
                           "systemd reports");
        co_return true;
      },
      std::chrono::seconds(10));
}

}  // namespace mirl
