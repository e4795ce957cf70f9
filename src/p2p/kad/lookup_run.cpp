#include "p2p/kad/lookup_run.hpp"

#include <algorithm>
#include <memory>

#include "p2p/common/spawn.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p::kad {

namespace {

// Shared by the run and its detached requests.
struct Run {
  Run(LookupNetwork net, Lookup started, std::optional<PeerId> sought)
      : network(std::move(net)),
        lookup(std::move(started)),
        wanted(std::move(sought)),
        changed(network.executor) {}
  LookupNetwork network;
  Lookup lookup;
  std::optional<PeerId> wanted;
  bool found = false;
  bool over = false;
  AsyncSignal changed;
};

Task<void> query(std::shared_ptr<Run> run, PeerId peer) {
  auto closer = co_await run->network.ask(peer);
  if (run->network.stopped()) co_return;
  if (!closer) {
    run->lookup.failed(peer);
    run->changed.notifyAll();
    co_return;
  }
  if (run->wanted && !run->over) {
    if (peer == *run->wanted ||
        std::find(closer->begin(), closer->end(), *run->wanted) != closer->end()) {
      run->found = run->network.reachable(*run->wanted);
    }
  }
  run->lookup.answered(peer, *closer);
  run->changed.notifyAll();
}

}  // namespace

Task<ClosestPeersResult> runLookup(LookupNetwork network, Lookup lookup,
                                   std::optional<PeerId> wanted, std::chrono::milliseconds limit) {
  ClosestPeersResult result;
  auto run = std::make_shared<Run>(std::move(network), std::move(lookup), std::move(wanted));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!run->network.stopped() && !run->found) {
    for (auto& peer : run->lookup.next()) {
      spawnDetached(run->network.executor, query(run, std::move(peer)), run->network.log,
                    "kad query");
    }
    if (run->lookup.finished() || run->lookup.inFlight() == 0) break;
    const bool woken = co_await run->changed.waitUntil(deadline);
    if (!woken) {
      result.stats.timedOut = true;
      break;
    }
  }
  run->over = true;
  result.peers = run->lookup.closestAnswered();
  result.stats.rounds = run->lookup.rounds();
  result.stats.queried = run->lookup.queried();
  co_return result;
}

}  // namespace p2p::kad
