/*
 * Runs one loop that starts a redial() for each peer the policy reports as due, then sleeps until
 * the next due time or until changed_ is notified. Whatever alters the schedule must notify
 * changed_, or the loop sleeps on with an outdated wake-up time. The coroutines hold a shared
 * pointer to the object, so it must be owned by one before start().
 */
#include "p2p/host/redialer.hpp"

#include "p2p/host/host.hpp"
#include "p2p/common/spawn.hpp"

namespace p2p {

Redialer::Redialer(const boost::asio::any_io_executor& executor, std::weak_ptr<Host> host,
                   RedialLimits limits, LogHook log)
    : executor_(executor),
      host_(std::move(host)),
      policy_(limits),
      log_(std::move(log)),
      changed_(executor) {}

void Redialer::start() {
  spawnDetached(executor_, run(), log_, "redialer");
}

void Redialer::connectionAdded(const PeerId& peer) {
  policy_.connected(peer);
  addresses_.erase(peer);
}

void Redialer::connectionRemoved(const PeerId& peer, bool lastOfPeer, bool byError,
                                 std::vector<Multiaddr> addresses) {
  if (!lastOfPeer || stopped_) return;
  policy_.connectionLost(peer, byError, RedialPolicy::Clock::now());
  // Not waiting means a clean end or a table with no room, so the addresses have no further use.
  if (!policy_.waiting(peer)) {
    addresses_.erase(peer);
    return;
  }
  if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
  if (!addresses.empty()) addresses_[peer] = std::move(addresses);
  changed_.notifyAll();
}

void Redialer::stop() {
  stopped_ = true;
  policy_.clear();
  addresses_.clear();
  changed_.notifyAll();
}

Task<void> Redialer::run() {
  auto self = shared_from_this();
  while (!stopped_) {
    for (auto& peer : policy_.due(RedialPolicy::Clock::now())) {
      spawnDetached(executor_, redial(std::move(peer)), log_, "redial");
    }
    auto next = policy_.nextDue();
    if (next) {
      co_await changed_.waitUntil(*next);
    } else {
      co_await changed_.wait();
    }
  }
}

Task<void> Redialer::redial(PeerId peer) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host || stopped_) co_return;
  auto found = addresses_.find(peer);
  // Copied, because connectionAdded() or stop() may erase the map entry while connect() is
  // suspended.
  std::vector<Multiaddr> addresses =
      found == addresses_.end() ? std::vector<Multiaddr>{} : found->second;
  if (log_) log_(LogLevel::kDebug, "redialling " + peer.toBase58() + ", lost with an error");
  Status status = co_await host->connect(peer, std::move(addresses));
  if (stopped_) co_return;
  // A failed dial still counts as success if the peer is connected by now, for instance because it
  // dialled us.
  const bool connected = status.ok() || host->isConnected(peer);
  if (log_ && !connected) {
    log_(LogLevel::kDebug, "redial of " + peer.toBase58() + " failed: " + status.message());
  }
  policy_.dialEnded(peer, connected, RedialPolicy::Clock::now());
  // A failed attempt that will be repeated keeps its addresses for the next one.
  if (!policy_.waiting(peer)) addresses_.erase(peer);
  changed_.notifyAll();
}

}  // namespace p2p
