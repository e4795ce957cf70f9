// Hosts on 127.0.0.1 for the host tests, run through the facade, with a log
// that the tests can read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "support/eventually.hpp"
#include "support/loopback_host_config.hpp"

namespace p2p::testing {

using namespace std::chrono_literals;

// Lines the stack logged, shared with the log hook (which runs on the I/O
// thread while tests read from theirs).
class LogCapture {
 public:
  // The returned closure holds a bare pointer to this object, so the LogCapture must outlive every
  // host whose config carries the hook. Declare it before the host in a test, so that it is
  // destroyed after it.
  LogHook hook() {
    return [self = this](LogLevel level, std::string text) {
      std::lock_guard lock(self->mutex_);
      self->lines_.push_back({level, std::move(text)});
    };
  }
  // The level must match exactly, while `part` may sit anywhere in the text. An empty `part`
  // therefore matches any line of that level.
  bool contains(LogLevel level, const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const auto& [lineLevel, text] : lines_) {
      if (lineLevel == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

inline HostConfig testConfig(const std::string& agent, LogCapture* log = nullptr) {
  HostConfig config = mirl::testing::loopbackHostConfig();
  config.agentVersion = agent;
  if (log != nullptr) config.log = log->hook();
  return config;
}

// Returns null when the start fails. EXPECT_TRUE records the failure but does not stop the test,
// so callers check the pointer before they use it.
inline std::unique_ptr<HostFacade> startHost(HostConfig config) {
  auto facade = HostFacade::start(std::move(config));
  EXPECT_TRUE(facade.ok()) << facade.message();
  return facade ? std::move(*facade) : nullptr;
}

inline Multiaddr listenAddress(HostFacade& facade) {
  auto addresses = facade.listenAddresses();
  EXPECT_TRUE(addresses.ok() && !addresses->empty());
  return addresses && !addresses->empty() ? addresses->front() : Multiaddr();
}

// Runs `work` on the host's I/O thread and returns its value.
template <typename T>
Result<T> onIo(HostFacade& facade, std::function<Task<Result<T>>(std::shared_ptr<Host>)> work) {
  // The 20 s limit is longer than testConfig's dial and upgrade limits together (10 s + 5 s), so a
  // stuck dial ends with its own error before this wait gives up.
  return facade.run<T>(std::move(work), 20s);
}

// As onIo for plain synchronous reads of host state.
template <typename T>
T query(HostFacade& facade, std::function<T(Host&)> read) {
  // `read` is captured by copy and runs on the I/O thread, so it may touch the Host directly. T
  // must own its data and be default-constructible, because T{} stands in after a failure.
  auto value = facade.run<T>(
      [read](std::shared_ptr<Host> host) -> Task<Result<T>> { co_return read(*host); }, 20s);
  EXPECT_TRUE(value.ok()) << value.message();
  return value ? std::move(*value) : T{};
}

using mirl::testing::eventually;

inline std::size_t connectionCount(HostFacade& facade, const PeerId& peer) {
  return query<std::size_t>(facade, [peer](Host& host) { return host.connections(peer).size(); });
}

}  // namespace p2p::testing

namespace p2p::testing {

// Host events seen on the I/O thread, readable from the test thread.
class EventRecorder {
 public:
  // Waits until the subscription is in place, so events raised after attach() returns are recorded
  // and earlier ones are not. The handler keeps a pointer to this recorder, which must stay alive
  // as long as the host can raise events.
  void attach(HostFacade& facade) {
    auto done = facade.run<bool>(
        [this](std::shared_ptr<Host> host) -> Task<Result<bool>> {
          host->subscribe([this](const HostEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
          });
          co_return true;
        },
        20s);
    EXPECT_TRUE(done.ok());
  }
  // `also` runs with the mutex held, so it must not call back into this recorder: std::mutex is
  // not recursive and the call would deadlock.
  bool seen(HostEventKind kind, const PeerId& peer,
            const std::function<bool(const HostEvent&)>& also = nullptr) const {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      if (event.kind == kind && event.peer == peer && (!also || also(event))) return true;
    }
    return false;
  }
  std::size_t count(HostEventKind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += event.kind == kind ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HostEvent> events_;
};

inline bool hasProtocol(const std::vector<std::string>& protocols, const std::string& protocol) {
  for (const auto& entry : protocols) {
    if (entry == protocol) return true;
  }
  return false;
}

}  // namespace p2p::testing
