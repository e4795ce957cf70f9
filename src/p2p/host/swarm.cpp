/*
 * Brings up, lists and ends the host's connections. Inbound, acceptLoop() takes a raw connection,
 * admits it to pendingInbound_ and leaves the handshake to handleInbound(); outbound, dial() races
 * attempts over the addresses, direct before relayed. Both paths end in addConnection(), which
 * lists the connection, tells the hooks and starts serveConnection(), whose end takes it off the
 * lists again. Long-running coroutines keep the swarm alive through shared_from_this(), so a
 * shared_ptr must own it; those that accept or dial recheck closed_ after waiting, because close()
 * may have run meanwhile.
 */
#include "p2p/host/swarm.hpp"

#include <algorithm>
#include <optional>

#include "p2p/common/spawn.hpp"
#include "p2p/host/descriptor_headroom.hpp"
#include "p2p/net/deadline.hpp"

namespace p2p {

namespace asio = boost::asio;

namespace {

std::string peerText(const PeerId& peer) {
  return peer.toBase58();
}

// Clean ends of a connection; any other reason is a fault worth an error.
bool isOrdinaryClose(const MuxedConnection& muxed) {
  return muxed.closeReason().empty() || muxed.closeKind() == ErrorKind::kClosed;
}

}  // namespace

// State shared by raceAddresses() and its attempts. It is held by shared_ptr because attempts may
// finish after the race has returned; over tells them that their result is no longer wanted.
// pending counts the attempts that have not ended, and changed is signalled when one ends or is
// cancelled.
struct Swarm::DialRace {
  explicit DialRace(const asio::any_io_executor& executor) : changed(executor) {}
  std::size_t pending = 0;
  ConnectionPtr winner;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<CancelSlot>> slots;
  bool over = false;
  AsyncSignal changed;
};

// pendingInbound_ is built from the members executor_ and settings_, not from the moved-from
// parameter, so both must be declared before it in the class.
Swarm::Swarm(const asio::any_io_executor& executor, SwarmSettings settings, SwarmHooks hooks)
    : executor_(executor),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      pendingInbound_(executor_, {.maxPending = settings_.maxPendingInbound,
                                  .firstBytes = settings_.inboundFirstBytes}) {}

Swarm::~Swarm() {
  // Does nothing if close() was called before.
  close();
}

void Swarm::log(LogLevel level, const std::string& text) const {
  if (settings_.log) settings_.log(level, text);
}

void Swarm::addTransport(TransportPtr transport) {
  if (transport) transports_.push_back(std::move(transport));
}

namespace {

// The peer store keeps a relayed address of a peer without its own /p2p/<peer>
// at the end ("<relay>/p2p/<R>/p2p-circuit"); the relay transport needs the
// whole circuit to know whom to ask for.
Multiaddr dialAddressFor(const Multiaddr& address, const PeerId& peer) {
  // Only a relayed address that ends in /p2p-circuit gets /p2p/<peer> appended. One that already
  // names its target ends in another component and passes unchanged, as does a direct address.
  if (!isRelayedAddress(address)) return address;
  auto last = address.splitLast();
  if (!last || last->second.code != proto::kP2pCircuit) return address;
  auto target = Multiaddr::parse("/p2p/" + peer.toBase58());
  return target ? address.encapsulate(*target) : address;
}

}  // namespace

bool Swarm::canDial(const Multiaddr& address, const PeerId& peer) const {
  // Tests the completed address, the same form dialAttempt() uses, so that both choose a transport
  // from the same input.
  if (transportFor(transports_, dialAddressFor(address, peer))) return true;
  log(LogLevel::kDebug, "no transport dials " + address.toString() + " of " + peerText(peer));
  return false;
}

// ---- listening -------------------------------------------------------------

Status Swarm::listen(const Multiaddr& address) {
  for (const auto& transport : transports_) {
    // The first transport that can take the address decides: if its listen() fails, that error is
    // returned and no later transport is tried. Connections are not accepted before
    // startListening().
    if (!transport->canListen(address)) continue;
    auto listener = transport->listen(address);
    if (!listener) return listener.error();
    listeners_.push_back(std::move(*listener));
    return Status{};
  }
  return makeError(ErrorKind::kUnsupportedProtocol,
                   "cannot listen on " + address.toString() + ": no transport takes it");
}

void Swarm::startListening() {
  for (auto& listener : listeners_) {
    log(LogLevel::kInfo, "listening on " + listener->address().toString());
    // One loop for each listener present at this moment. Call it once, after the listen() calls: a
    // later listener would have no loop, and a second call would start a second loop on the same
    // listener.
    spawnDetached(executor_, acceptLoop(listener.get()), settings_.log, "accept loop");
  }
}

std::vector<Multiaddr> Swarm::listenAddresses() const {
  std::vector<Multiaddr> addresses;
  if (closed_) return addresses;
  for (const auto& listener : listeners_) addresses.push_back(listener->address());
  return addresses;
}

Task<void> Swarm::acceptLoop(Listener* listener) {
  // Keeps the swarm alive while the loop runs, and with it listeners_, which owns the listener
  // behind the raw pointer.
  auto self = shared_from_this();
  // Failed accepts in a row: the first is logged, then one line when
  // accepting works again, not one per attempt. Short of descriptors (accept
  // failed, or fewer than kDescriptorReserve are left), the loop waits
  // kAcceptRetryPause between checks and accepts again only once the reserve and
  // one more are free, so connections never take the last descriptors of
  // the process; the waiting ones stay in the kernel's listen queue.
  std::uint64_t failures = 0;
  // Counts failed accepts and failed descriptor checks alike; only the first of a run is logged.
  auto fail = [&](const std::string& reason) {
    if (failures++ == 0) {
      log(LogLevel::kError,
          reason + "; trying again every " + std::to_string(kAcceptRetryPause.count()) + " ms");
    }
  };
  while (!closed_) {
    if (failures > 0) {
      // One more than the reserve, for the connection about to be accepted. Only tested after a
      // failure; failures goes back to 0 only when an accept succeeds.
      if (auto room = checkDescriptorsFree(kDescriptorReserve + 1); !room) {
        fail("accept on " + listener->address().toString() + ": keeping " +
             std::to_string(kDescriptorReserve) + " descriptors free: " + room.message());
        co_await pauseFor(executor_, kAcceptRetryPause);
        continue;
      }
    }
    // A full set of handshakes that may yet finish: the next dialler waits
    // in the listen queue rather than displacing one of them.
    co_await pendingInbound_.waitForRoom();
    // waitForRoom() also returns when close() wakes it, with or without room.
    if (closed_) break;
    auto raw = co_await listener->accept();
    if (closed_) {
      // A connection accepted while the swarm was closing has no owner yet, so it is reset here.
      if (raw) raw->stream->reset();
      break;
    }
    if (!raw) {
      fail(raw.message());
      co_await pauseFor(executor_, kAcceptRetryPause);
      continue;
    }
    if (failures > 0) {
      log(LogLevel::kWarning, "accepting again on " + listener->address().toString() + " after " +
                                  std::to_string(failures) + " failed attempts");
      failures = 0;
    }
    // Admitted here, before the next accept, so the room just waited for is
    // this connection's.
    auto slot = trackCancel();
    // When a later admission or the first-bytes deadline drops this handshake, the slot is
    // cancelled, which resets the stream through the scope set up in handleInbound().
    auto pending = pendingInbound_.admit(raw->stream, [slot] { slot->cancel(); });
    spawnDetached(executor_, handleInbound(std::move(*raw), std::move(pending), std::move(slot)),
                  settings_.log, "inbound connection");
    // The accept itself worked, but it may have eaten into the reserve. Calling fail() makes
    // failures non-zero, so the next round must find the reserve and one more free before it
    // accepts.
    if (auto room = checkDescriptorsFree(kDescriptorReserve); !room) {
      fail("accept on " + listener->address().toString() + ": keeping " +
           std::to_string(kDescriptorReserve) + " descriptors free: " + room.message());
      co_await pauseFor(executor_, kAcceptRetryPause);
    }
  }
}

Task<void> Swarm::handleInbound(RawConnection raw, PendingInbound::Ticket pending,
                                 std::shared_ptr<CancelSlot> slot) {
  auto self = shared_from_this();
  std::optional<Result<UpgradedConnection>> upgraded;
  {
    // Limited to this block: once the handshake is over, cancelling the slot must not reset the
    // stream of an established connection.
    CancelSlot::Scope abort(*slot, [stream = raw.stream] { stream->reset(); });
    std::function<void()> onExpiry = [slot] { slot->cancel(); };
    // Runs on the ticket's stream, not on raw.stream, so that the first bytes are noticed and the
    // first-bytes deadline ends.
    auto upgrading = upgradeInbound(executor_, pending.stream(), settings_.upgrade);
    upgraded = co_await withTimeout(executor_, settings_.upgradeTimeout, std::move(onExpiry),
                                    "handshake", std::move(upgrading));
    // Index 0 counts inbound handshakes, index 1 outbound ones (see dialAttempt()).
    if (!*upgraded && upgraded->is(ErrorKind::kTimeout)) ++stats_.handshakeTimeouts[0];
    // A dropped handshake fails only because its stream was reset, so the reason for the drop
    // replaces that error.
    if (!*upgraded && !pending.dropReason().empty()) upgraded = makeError(pending.dropReason());
    // Frees the place as soon as the handshake ends; held until the coroutine ended, it would
    // still count while the connection is added.
    pending.release();
  }
  untrackCancel(slot);
  if (!*upgraded) {
    if (!closed_) {
      log(LogLevel::kError, "inbound connection from " + raw.remoteAddr.toString() +
                                " failed: " + upgraded->message());
    }
    co_return;
  }
  addConnection(std::move(**upgraded), raw, Direction::kInbound);
}

// ---- connections -----------------------------------------------------------

ConnectionPtr Swarm::addConnection(UpgradedConnection upgraded, const RawConnection& raw,
                                   Direction direction) {
  // A handshake can finish after close() has gone through connections_; listed now, this
  // connection would never be closed by it.
  if (closed_) {
    upgraded.muxed->close();
    return nullptr;
  }
  ConnectionInfo info;
  info.id = nextConnectionId_++;
  info.remotePeer = upgraded.remotePeer;
  info.remoteKey = upgraded.remoteKey;
  info.localAddr = raw.localAddr;
  info.remoteAddr = raw.remoteAddr;
  info.direction = direction;
  info.muxer = upgraded.muxer;
  info.relayed = raw.relayed;
  auto connection = std::make_shared<Connection>(executor_, std::move(info), upgraded.muxed);
  ++stats_.opened[directionIndex(direction)][transportIndex(connection->info)];
  const PeerId& peer = connection->info.remotePeer;
  auto& list = connections_[peer];
  // Read before the push, so the hook learns whether this is the peer's only connection.
  const bool first = list.empty();
  list.push_back(connection);
  byId_.emplace(connection->info.id, connection);
  log(LogLevel::kDebug, std::string(direction == Direction::kInbound ? "inbound" : "outbound") +
                            " connection " + std::to_string(connection->info.id) + " with " +
                            peerText(peer) + " at " + connection->info.remoteAddr.toString() +
                            " over " + connection->info.muxer);
  spawnDetached(executor_, serveConnection(connection), settings_.log, "connection");
  // Called once the connection is in both maps, so a hook that looks up the peer or the id finds
  // it.
  if (hooks_.connectionAdded) hooks_.connectionAdded(connection, first);
  return connection;
}

Task<void> Swarm::serveConnection(ConnectionPtr connection) {
  auto self = shared_from_this();
  while (true) {
    auto stream = co_await connection->muxed->acceptStream();
    // A failed acceptStream() is taken as the end of the connection. This loop alone calls
    // removeConnection(), so a connection stays listed until the loop ends, even if its muxer is
    // closed already.
    if (!stream) break;
    if (hooks_.inboundStream) hooks_.inboundStream(connection, std::move(*stream));
  }
  removeConnection(connection);
}

void Swarm::removeConnection(const ConnectionPtr& connection) {
  // The flag lets the removal, its count and its hook happen once per connection.
  if (connection->closed) return;
  connection->closed = true;
  ++stats_.closed[directionIndex(connection->info.direction)][transportIndex(connection->info)];
  const PeerId peer = connection->info.remotePeer;
  const std::string reason = connection->muxed->closeReason();
  // Set before the hook runs, so the hook can tell a fault from a clean end.
  connection->endedByError = !isOrdinaryClose(*connection->muxed);
  log(connection->endedByError ? LogLevel::kError : LogLevel::kDebug,
      "connection " + std::to_string(connection->info.id) + " with " + peerText(peer) + " closed" +
          (reason.empty() ? "" : ": " + reason));
  byId_.erase(connection->info.id);
  auto found = connections_.find(peer);
  if (found == connections_.end()) return;
  std::erase(found->second, connection);
  const bool last = found->second.empty();
  // No empty list may stay behind: isConnected() and connectedPeers() look only at the keys, and
  // addConnection() takes an empty list to mean a first connection.
  if (last) connections_.erase(found);
  // Runs after both maps are updated, so isConnected() called from the hook already gives the new
  // state.
  if (hooks_.connectionRemoved) hooks_.connectionRemoved(connection, last);
}

std::vector<PeerId> Swarm::connectedPeers() const {
  std::vector<PeerId> peers;
  for (const auto& entry : connections_) peers.push_back(entry.first);
  return peers;
}

bool Swarm::isConnected(const PeerId& peer) const {
  return connections_.contains(peer);
}

std::vector<ConnectionInfo> Swarm::connections(const PeerId& peer) const {
  std::vector<ConnectionInfo> result;
  auto found = connections_.find(peer);
  if (found == connections_.end()) return result;
  for (const auto& connection : found->second) result.push_back(connection->info);
  return result;
}

std::vector<ConnectionPtr> Swarm::openConnections(const PeerId& peer) const {
  auto found = connections_.find(peer);
  if (found == connections_.end()) return {};
  // Returns the list as it stands; unlike bestConnection(), it does not leave out connections
  // whose muxer has closed but which are not yet removed.
  return found->second;
}

ConnectionPtr Swarm::bestConnection(const PeerId& peer) const {
  auto found = connections_.find(peer);
  if (found == connections_.end()) return nullptr;
  ConnectionPtr relayed;
  // Goes from newest to oldest and returns the first live direct connection, or else the newest
  // live relayed one. With direct 3, relayed 5, direct 7 and relayed 9 in that order, the result
  // is 7; if 7 is closed it is 3, and if both are closed it is 9.
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    if ((*it)->closed || (*it)->muxed->isClosed()) continue;
    if (!(*it)->info.relayed) return *it;
    if (!relayed) relayed = *it;
  }
  return relayed;
}

ConnectionPtr Swarm::connection(std::uint64_t id) const {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

// ---- dialling ----------------------------------------------------------------

// Direct addresses first, all together; relayed ones only when none of
// those worked, all within the one dial time limit.
Task<Result<ConnectionPtr>> Swarm::dial(PeerId peer, std::vector<Multiaddr> addresses,
                                        std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto dialled = co_await dialAll(std::move(peer), std::move(addresses), deadline);
  // The error kind is used as an index, so dialFailures needs a place for each ErrorKind value.
  if (!dialled) ++stats_.dialFailures[static_cast<std::size_t>(dialled.error().kind)];
  co_return dialled;
}

Task<Result<ConnectionPtr>> Swarm::dialAll(PeerId peer, std::vector<Multiaddr> addresses,
                                           std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  std::vector<Multiaddr> relayed;
  // Moves the relayed addresses out, leaving only direct ones in addresses.
  std::erase_if(addresses, [&relayed](const Multiaddr& address) {
    if (!isRelayedAddress(address)) return false;
    relayed.push_back(address);
    return true;
  });
  // Also taken when there are no addresses at all; the race then has nothing pending and fails at
  // once without a reason in its message.
  if (addresses.empty()) co_return co_await raceAddresses(peer, std::move(relayed), deadline);
  auto direct = co_await raceAddresses(peer, std::move(addresses), deadline);
  // After a timeout the relayed addresses are not tried, since they share the deadline that has
  // just passed.
  if (direct || relayed.empty() || closed_ || direct.is(ErrorKind::kTimeout)) co_return direct;
  auto viaRelay = co_await raceAddresses(peer, std::move(relayed), deadline);
  if (viaRelay) co_return viaRelay;
  // The kind is that of the relayed race, while the text names the failures of both.
  co_return makeError(viaRelay.error().kind, direct.message() + "; " + viaRelay.message());
}

Task<Result<ConnectionPtr>> Swarm::raceAddresses(PeerId peer, std::vector<Multiaddr> addresses,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto race = std::make_shared<DialRace>(executor_);
  // Set in full before any attempt is spawned, so an attempt that ends early cannot bring the
  // count to 0 while others are still to start.
  race->pending = addresses.size();
  for (auto& address : addresses) {
    spawnDetached(executor_, dialAttempt(race, peer, std::move(address)), settings_.log,
                  "dial attempt");
  }
  bool timedOut = false;
  // Each ended or cancelled attempt signals changed, so a wake-up alone does not mean success; the
  // conditions are tested again each time.
  while (!race->winner && race->pending > 0 && !closed_) {
    if (!co_await race->changed.waitUntil(deadline)) {
      timedOut = true;
      break;
    }
  }
  // Set before the slots are cancelled, so an attempt whose handshake completes from now on closes
  // its connection instead of listing it.
  race->over = true;
  // The winner's slot is among these, but its scope that resets the stream ended before the
  // connection was added.
  for (auto& slot : race->slots) slot->cancel();
  // Comes before the other outcomes: a connection won just as the deadline passed is still
  // returned.
  if (race->winner) co_return race->winner;
  if (closed_) co_return makeError(ErrorKind::kClosed, "host is closed");
  if (timedOut) {
    co_return makeError(ErrorKind::kTimeout, "dial of " + peerText(peer) + " timed out after " +
                                                 std::to_string(settings_.dialTimeout.count()) +
                                                 " ms");
  }
  std::string reasons;
  for (const auto& error : race->errors) reasons += (reasons.empty() ? "" : "; ") + error;
  co_return makeError("dial of " + peerText(peer) + " failed: " + reasons);
}

Task<void> Swarm::dialAttempt(std::shared_ptr<DialRace> race, PeerId peer, Multiaddr address) {
  auto self = shared_from_this();
  auto slot = trackCancel();
  // The slot is known to both the race and cancelSlots_, so either the end of the race or close()
  // can abort the attempt.
  race->slots.push_back(slot);
  std::string error;
  {
    // However the attempt is aborted, the race hears of it at once.
    CancelSlot::Scope wake(*slot, [race] { race->changed.notifyAll(); });
    const Multiaddr target = dialAddressFor(address, peer);
    auto transport = transportFor(transports_, target);
    std::optional<Result<RawConnection>> raw;
    if (transport) {
      raw = co_await transport->dial(target, slot);
    } else {
      raw = makeError(ErrorKind::kUnsupportedProtocol, "no transport dials " + address.toString());
    }
    // A dial can also succeed although its slot was cancelled meanwhile; the next branch then
    // resets the new stream rather than start a handshake.
    if (!*raw) {
      error = raw->message();
    } else if (slot->cancelled()) {
      (*raw)->stream->reset();
      error = address.toString() + ": dial cancelled";
    } else {
      std::optional<Result<UpgradedConnection>> upgraded;
      {
        // Ends with the handshake, so the cancelling at the end of the race cannot reset the
        // stream of the winner.
        CancelSlot::Scope abort(*slot, [stream = (*raw)->stream] { stream->reset(); });
        std::function<void()> onExpiry = [slot] { slot->cancel(); };
        auto upgrading = upgradeOutbound(executor_, (*raw)->stream, settings_.upgrade, peer);
        upgraded = co_await withTimeout(executor_, settings_.upgradeTimeout, std::move(onExpiry),
                                        "handshake", std::move(upgrading));
      }
      if (!*upgraded && upgraded->is(ErrorKind::kTimeout)) ++stats_.handshakeTimeouts[1];
      if (!*upgraded) {
        error = address.toString() + ": " + upgraded->message();
      } else if (race->over || race->winner || closed_) {
        (*upgraded)->muxed->close();
        // The handshake worked, but another attempt won, the race ended or the swarm closed. The
        // connection is closed without being listed, so one race adds at most one.
        error = address.toString() + ": superseded";
      } else {
        // No co_await lies between the test of race->winner and this assignment, so no other
        // attempt on this thread can win in between.
        race->winner = addConnection(std::move(**upgraded), **raw, Direction::kOutbound);
      }
    }
  }
  untrackCancel(slot);
  if (!error.empty()) {
    log(LogLevel::kDebug, "dial attempt to " + peerText(peer) + " failed: " + error);
    race->errors.push_back(std::move(error));
  }
  // Lowered only after the error is stored: when raceAddresses() sees 0, the reasons of all
  // attempts are there to be joined.
  --race->pending;
  race->changed.notifyAll();
}

std::shared_ptr<CancelSlot> Swarm::trackCancel() {
  auto slot = std::make_shared<CancelSlot>();
  // An attempt that starts after close() is cancelled from the outset, since close() has already
  // gone through the set.
  if (closed_) slot->cancel();
  cancelSlots_.insert(slot);
  return slot;
}

void Swarm::untrackCancel(const std::shared_ptr<CancelSlot>& slot) {
  cancelSlots_.erase(slot);
}

// ---- closing -------------------------------------------------------------------

void Swarm::close() {
  if (closed_) return;
  // Set before anything is woken or cancelled, so coroutines that resume because of the steps
  // below see it and stop.
  closed_ = true;
  pendingInbound_.wake();
  for (auto& listener : listeners_) listener->close();
  // Iterates over a copy, because a cancelled coroutine calls untrackCancel(), which erases from
  // cancelSlots_.
  auto slots = cancelSlots_;
  for (const auto& slot : slots) slot->cancel();
  // A copy again, since removeConnection() changes connections_. The entries are not cleared here:
  // each goes when its serveConnection() ends, which also runs the removal hook.
  auto connections = connections_;
  for (auto& entry : connections) {
    for (auto& connection : entry.second) connection->muxed->close();
  }
}

}  // namespace p2p
