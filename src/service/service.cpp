#include "service/service.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "p2p/common/thread_name.hpp"
#include "service/discover_service.hpp"
#include "service/explorer_service.hpp"
#include "service/program_runner.hpp"
#include "service/protocol.hpp"
#include "service/systemd_notify.hpp"
#include "startup/logger.hpp"

namespace mirl {

namespace {

// Set by the SIGINT handler; a lock-free atomic is safe to touch there.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The supervisor's wait, which the handler wakes.
std::atomic<DoneSignal*> supervisorWait{nullptr};
static_assert(std::atomic<DoneSignal*>::is_always_lock_free);

void onInterrupt(int) {
  interrupted.store(true);
  if (DoneSignal* wait = supervisorWait.load()) wait->wakeFromSignal();
}

// From here on SIGINT no longer ends the process but is noted for the
// supervisor, whichever thread the kernel hands it to.
void catchInterrupt() {
  struct sigaction action {};
  action.sa_handler = &onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

void closeNetwork(HostFacade& host, PubsubFacade& ps) {
  notifySystemd("STOPPING=1");  // the stop has begun (SIGINT or the end of input)
  // The server program of a request under test would outlive the process.
  stopRunningProgram();
  (void)ps.close();  // pubsub runs on the host, so it goes first
  (void)host.close();
}

}  // namespace

void serviceMode(std::stop_token ctx, HostFacade& host, PubsubFacade& ps) {
  // Shared with the console task, which is never waited for.
  auto donec = std::make_shared<DoneSignal>();

  std::thread([ctx, &host, &ps] {
    p2p::nameThisThread("announcer");
    discoverServiceLoop(ctx, host, ps);
  }).detach();
  std::thread([ctx, &host] {
    p2p::nameThisThread("explorer");
    exploreServiceLoop(ctx, host);
  }).detach();
  std::thread([ctx, &host, &ps, donec] {
    p2p::nameThisThread("console");
    chatInputLoop(ctx, host, ps, *donec);
  }).detach();

  supervisorWait.store(donec.get());
  catchInterrupt();

  // Sleeps until SIGINT or the end of input wakes it.
  while (true) {
    if (interrupted.load()) {
      closeNetwork(host, ps);
      // The logger writes each line straight to its file, so the line is
      // there before the process ends.
      logger.info("Catch user exit signal.\n");
      std::_Exit(0);
    }
    if (donec->filled()) {
      // Closing pubsub sends what its queues still hold first.
      closeNetwork(host, ps);
      return;
    }
    donec->wait();
  }
}

}  // namespace mirl
