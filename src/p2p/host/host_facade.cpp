#include "p2p/host/host_facade.hpp"

#include <boost/asio/post.hpp>

#include "p2p/common/thread_name.hpp"
#include "p2p/host/host_ping.hpp"

namespace p2p {

namespace asio = boost::asio;

namespace {

// How long close() lets the I/O thread wind down (goodbyes to peers) before
// it stops it.
constexpr std::chrono::milliseconds kDrainLimit{3000};
constexpr std::chrono::milliseconds kQuickCall{10000};
constexpr std::chrono::milliseconds kPingLimit{20000};
// Above the host's own limits, so the host answers first.
constexpr std::chrono::milliseconds kFacadeSlack{5000};

}  // namespace

HostFacade::HostFacade() : io_(std::make_unique<asio::io_context>(1)) {
  // Without this guard the thread's run() could return for lack of work before start() has posted
  // anything.
  work_.emplace(io_->get_executor());
}

Result<std::unique_ptr<HostFacade>> HostFacade::start(HostConfig config) {
  std::unique_ptr<HostFacade> facade(new HostFacade());
  facade->timeouts_ = config.timeouts;
  auto finished = std::make_shared<std::promise<void>>();
  facade->ioFinished_ = finished->get_future();
  facade->thread_ = std::thread([io = facade->io_.get(), finished] {
    nameThisThread("p2p-io");
    io->run();
    finished->set_value();
  });
  facade->ioThread_.store(facade->thread_.get_id());
  auto created = std::make_shared<std::promise<Result<std::shared_ptr<Host>>>>();
  auto host = created->get_future();
  asio::post(*facade->io_, [created, &config, facade = facade.get(),
                             executor = facade->io_->get_executor()]() {
    auto made = Host::create(executor, std::move(config));
    // Subscribed before any connection can come: the I/O thread runs the
    // listener only after this handler returns. The facade outlives the I/O
    // thread, which it joins.
    if (made) {
      (*made)->subscribe([facade](const HostEvent& event) { facade->noteConnection(event); });
    }
    created->set_value(std::move(made));
  });
  auto made = host.get();
  if (!made) {
    (void)facade->close();
    return made.error();
  }
  facade->peerId_ = (*made)->peerId();
  {
    std::lock_guard lock(facade->mutex_);
    facade->host_ = std::move(*made);
  }
  return facade;
}

HostFacade::~HostFacade() {
  if (onIoThread()) {
    // Joining ourselves is impossible; the thread is left to finish alone.
    if (host_) host_->close();
    thread_.detach();
    return;
  }
  (void)close();
}

Status HostFacade::close() {
  if (onIoThread()) return makeError("host facade closed on the I/O thread");
  {
    // run() checks stopping_ and spawns under the same mutex, so a call is either queued before
    // this point or refused.
    std::lock_guard lock(mutex_);
    if (stopping_) return {};
    stopping_ = true;
    closing_.store(true);
  }
  // Posted while the work guard still holds the loop open; the captured pointer keeps the host
  // alive for the handler.
  if (host_) asio::post(*io_, [host = host_] { host->close(); });
  work_.reset();
  if (thread_.joinable()) {
    if (ioFinished_.wait_for(kDrainLimit) != std::future_status::ready) io_->stop();
    thread_.join();
  }
  // Coroutines still suspended are destroyed with the I/O context; callers
  // waiting on them get "host is closed".
  host_.reset();
  io_.reset();
  return {};
}

Result<std::vector<Multiaddr>> HostFacade::listenAddresses() {
  return run<std::vector<Multiaddr>>(
      [](std::shared_ptr<Host> host) -> Task<Result<std::vector<Multiaddr>>> {
        co_return host->listenAddresses();
      },
      kQuickCall);
}

void HostFacade::noteConnection(const HostEvent& event) {
  if (event.kind != HostEventKind::kPeerConnected &&
      event.kind != HostEventKind::kPeerDisconnected) {
    return;
  }
  std::lock_guard lock(connectedMutex_);
  if (event.kind == HostEventKind::kPeerConnected) {
    connected_.insert(event.peer);
  } else {
    connected_.erase(event.peer);
  }
}

Result<std::vector<PeerId>> HostFacade::connectedPeers() {
  if (closing_.load()) return makeError(ErrorKind::kClosed, "host is closed");
  std::lock_guard lock(connectedMutex_);
  return std::vector<PeerId>(connected_.begin(), connected_.end());
}

std::size_t HostFacade::connectedPeerCount() const {
  if (closing_.load()) return 0;
  std::lock_guard lock(connectedMutex_);
  return connected_.size();
}

bool HostFacade::isConnected(const PeerId& peer) const {
  std::lock_guard lock(connectedMutex_);
  return connected_.contains(peer);
}

Status HostFacade::connect(const PeerId& peer, std::vector<Multiaddr> addresses) {
  return connect(peer, std::move(addresses), std::stop_token{});
}

Status HostFacade::connect(const PeerId& peer, std::vector<Multiaddr> addresses,
                           std::stop_token stop) {
  // What Host::connect answers for a connected peer, without the round trip.
  if (!closing_.load() && isConnected(peer)) return {};
  const auto limit = timeouts_.dial + timeouts_.identify + kFacadeSlack;
  auto done = run<bool>(
      [peer, addresses = std::move(addresses)](std::shared_ptr<Host> host) -> Task<Result<bool>> {
        auto status = co_await host->connect(peer, addresses);
        if (!status) co_return status.error();
        co_return true;
      },
      limit, std::move(stop));
  if (!done) return done.error();
  return {};
}

Result<ping::Rtt> HostFacade::ping(const PeerId& peer) {
  // The ping gives up after 20 s and the caller after 25 s, so the more specific ping error
  // normally arrives first.
  return run<ping::Rtt>(
      [peer](std::shared_ptr<Host> host) { return pingPeer(std::move(host), peer, kPingLimit); },
      kPingLimit + kFacadeSlack);
}

}  // namespace p2p
