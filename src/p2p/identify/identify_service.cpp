/*
 * Tells peers who we are and records what they say about themselves. install() hooks the service
 * to the host: a new connection leads to ask(), an incoming stream to answer() or receiveUpdate(),
 * and a change of our protocols to schedulePush(), which posts pushAll() and from there one
 * pushWhenKnown() per connected peer. Outgoing messages come from ownMessage(); incoming full
 * messages go through apply(), which checks them before it writes to the peer store. The cached
 * record and the push flag have no lock, so calls must stay on the host's thread.
 */
#include "p2p/identify/identify_service.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>

#include "p2p/common/spawn.hpp"
#include "p2p/identify/identify_check.hpp"
#include "p2p/record/peer_record.hpp"

namespace p2p {

namespace {

// After our last write, reads what the peer still sends (nothing is
// expected) until it ends its side, so the stream finishes cleanly.
Task<void> drainToEnd(Stream& stream) {
  std::array<std::uint8_t, 512> sink{};
  std::size_t total = 0;
  // The bound keeps a peer that goes on sending from holding us here: with full 512-byte reads the
  // loop ends after 128 rounds (65536 bytes). A read error or a zero-length read ends it sooner,
  // and the callers reset the stream afterwards.
  while (total < identify::kMaxExchangeBytes) {
    auto n = co_await stream.readSome(sink);
    if (!n || *n == 0) co_return;
    total += *n;
  }
}

// Our side of an identify request: we send nothing, then read the answer.
Task<Result<identify::IdentifyMessage>> closeAndRead(StreamPtr stream) {
  // Ending our side first lets both sides finish: a peer that drains as answer() does waits for
  // this end, while readExchange() waits for the peer's.
  auto closed = co_await stream->closeWrite();
  if (!closed) co_return closed.error();
  co_return co_await identify::readExchange(*stream);
}

// A push or delta, then our end of the stream (the sender waits for it).
Task<Result<identify::IdentifyMessage>> readAndClose(StreamPtr stream) {
  auto received = co_await identify::readExchange(*stream);
  if (received) {
    // A message that was read gets a clean end; after a failed read the caller's reset ends the
    // stream. A failure to close is ignored because the message is already in hand.
    auto ended = co_await stream->closeWrite();
    (void)ended;
  }
  co_return received;
}

std::string peerText(const PeerId& peer) {
  return peer.toBase58();
}

}  // namespace

IdentifyService::~IdentifyService() {
  *self_ = nullptr;
}

// The callbacks hold a plain `this`, so the service must exist for as long as the host may call
// them. Push and delta share receiveUpdate(); its flag says whether a message without a delta may
// still be applied as a full update.
void IdentifyService::install() {
  subscription_ = host_.subscribe([this](const HostEvent& event) {
    if (event.kind == HostEventKind::kLocalProtocolsChanged) schedulePush();
  });
  host_.setConnectionSetup(
      [this](ConnectionInfo connection) { return ask(std::move(connection)); });
  host_.setStreamHandler(std::string(identify::kProtocolId),
                         [this](ProtocolStream stream) { return answer(std::move(stream)); });
  host_.setStreamHandler(std::string(identify::kPushProtocolId), [this](ProtocolStream stream) {
    return receiveUpdate(std::move(stream), false);
  });
  host_.setStreamHandler(std::string(identify::kDeltaProtocolId), [this](ProtocolStream stream) {
    return receiveUpdate(std::move(stream), true);
  });
}

std::optional<Bytes> IdentifyService::signedPeerRecord(const std::vector<Multiaddr>& addresses) {
  // A host that only dials has no address to vouch for: a record would cost
  // us a signature and the peer a verification for nothing.
  if (addresses.empty()) return std::nullopt;
  // The cached record serves while the address list stays equal, order included, so an unchanged
  // list costs no new signature or sequence number.
  if (record_ && addresses == recordAddresses_) return record_;
  // Sequence numbers must grow with each new record; the clock in
  // milliseconds does that across restarts too.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Takes the larger of the last number plus one and the clock: after 5000, a clock at 9000 gives
  // 9000, while a clock set back to 4000 gives 5001. A clock before the epoch counts as 0, since a
  // negative value cast to unsigned would become huge.
  recordSeq_ = std::max(recordSeq_ + 1, static_cast<std::uint64_t>(std::max<long long>(now, 0)));
  auto sealed = makeSignedPeerRecord(host_.identity(), recordSeq_, addresses);
  if (!sealed) {
    host_.log(LogLevel::kError, "cannot sign our peer record: " + sealed.message());
    // With no record held, the cache test above fails and the next call tries to sign again.
    record_.reset();
    return std::nullopt;
  }
  recordAddresses_ = addresses;
  record_ = std::move(*sealed);
  return record_;
}

identify::IdentifyMessage IdentifyService::ownMessage(const ConnectionInfo& connection) {
  identify::IdentifyMessage message;
  message.protocolVersion = std::string(identify::kProtocolVersion);
  message.agentVersion = host_.config().agentVersion;
  message.publicKey = host_.identity().publicKey().marshal();
  message.listenAddrs = host_.advertisedAddresses();
  // This address belongs to the one connection, so a message cannot be built once and shared
  // between peers.
  if (!connection.remoteAddr.empty()) message.observedAddr = connection.remoteAddr;
  message.protocols = host_.protocols();
  message.signedPeerRecord = signedPeerRecord(message.listenAddrs);
  return message;
}

Task<void> IdentifyService::ask(ConnectionInfo connection) {
  auto host = host_.shared_from_this();
  const PeerId peer = connection.remotePeer;
  // (a braced list inside co_await trips g++ 12)
  std::vector<std::string> protocols{std::string(identify::kProtocolId)};
  auto opened = co_await host->newStreamOn(connection.id, std::move(protocols));
  if (!opened) {
    if (!host->isClosed() && host->connectionOpen(connection.id)) {
      host->log(LogLevel::kInfo, "identify of " + peerText(peer) + " failed: " + opened.message());
    }
    co_return;
  }
  StreamPtr stream = opened->stream;
  std::optional<Result<identify::IdentifyMessage>> received;
  {
    auto onExpiry = resetOnExpiry(stream);
    auto exchange = closeAndRead(stream);
    received = co_await withTimeout(host->executor(), host->config().timeouts.identify,
                                    std::move(onExpiry), "identify", std::move(exchange));
  }
  stream->reset();  // nothing left to do on it; a no-op once both sides ended
  if (!*received) {
    if (!host->isClosed() && host->connectionOpen(connection.id)) {
      host->log(LogLevel::kError,
                "identify of " + peerText(peer) + " failed: " + received->message());
    }
    co_return;
  }
  // The store is filled before the event goes out, and the event carries the stored protocol list,
  // from which the DHT decides whether to keep the peer. A refused message raises no event.
  if (apply(connection, **received, true) && !host->isClosed()) {
    host->emitEvent(
        HostEvent{HostEventKind::kPeerIdentified, peer, host->peerStore().protocols(peer)});
  }
}

Task<void> IdentifyService::answer(ProtocolStream stream) {
  auto host = host_.shared_from_this();
  Deadline deadline(host->executor(), host->config().timeouts.identify,
                    [s = stream.stream] { s->reset(); });
  const auto message = ownMessage(stream.connection);
  // Each step needs the one before it. The drain comes last because it waits for the peer, which
  // itself reads until it sees our end.
  auto written = co_await identify::writeMessage(*stream.stream, message);
  if (written) written = co_await stream.stream->closeWrite();
  if (written) co_await drainToEnd(*stream.stream);
  if (!written && !host->isClosed()) {
    host->log(LogLevel::kDebug, "identify answer to " + peerText(stream.connection.remotePeer) +
                                    " failed: " + written.message());
  }
  stream.stream->reset();
}

Task<void> IdentifyService::receiveUpdate(ProtocolStream stream, bool deltaOnly) {
  auto host = host_.shared_from_this();
  const PeerId& peer = stream.connection.remotePeer;
  std::optional<Result<identify::IdentifyMessage>> received;
  {
    auto onExpiry = resetOnExpiry(stream.stream);
    auto exchange = readAndClose(stream.stream);
    received = co_await withTimeout(host->executor(), host->config().timeouts.identify,
                                    std::move(onExpiry), "identify update", std::move(exchange));
  }
  stream.stream->reset();
  if (!*received) {
    host->log(LogLevel::kError, "identify update from " + peerText(peer) + " (" + stream.protocol +
                                    ") failed: " + received->message());
    co_return;
  }
  const identify::IdentifyMessage& message = **received;
  bool changed = false;
  // A delta wins over everything else in the message, on both protocols. Without one, a push is
  // applied as a full update and a message on the delta protocol changes nothing. An empty delta
  // still counts as a change and raises the event.
  if (message.delta) {
    host->peerStore().updateProtocols(peer, message.delta->added, message.delta->removed);
    changed = true;
  } else if (!deltaOnly) {
    changed = apply(stream.connection, message, false);
  }
  if (changed && !host->isClosed()) {
    host->emitEvent(
        HostEvent{HostEventKind::kPeerProtocolsChanged, peer, host->peerStore().protocols(peer)});
  }
}

bool IdentifyService::apply(const ConnectionInfo& connection,
                            const identify::IdentifyMessage& message, bool fullIdentify) {
  const PeerId& peer = connection.remotePeer;
  // Checked against the peer ID of the connection before the store is touched, so a refused
  // message leaves nothing behind.
  auto checked = identify::checkIdentify(message, peer);
  if (!checked) {
    host_.log(LogLevel::kError,
              "identify from " + peerText(peer) + " refused: " + checked.message());
    return false;
  }
  if (!checked->recordProblem.empty()) {
    host_.log(LogLevel::kInfo, "identify from " + peerText(peer) + ": " + checked->recordProblem);
  }
  auto& store = host_.peerStore();
  if (checked->publicKey) store.setPublicKey(peer, *checked->publicKey);
  if (checked->record) {
    store.addSignedAddresses(peer, std::move(*checked->record), std::move(checked->addresses),
                             PeerStore::kIdentifiedAddressTtl);
  } else {
    store.addAddresses(peer, checked->addresses, PeerStore::kIdentifiedAddressTtl);
  }
  store.setProtocols(peer, message.protocols);
  if (message.agentVersion) store.setAgentVersion(peer, *message.agentVersion);
  if (message.protocolVersion) store.setProtocolVersion(peer, *message.protocolVersion);
  // Pushes come with fullIdentify false and leave our observed addresses alone.
  if (fullIdentify && message.observedAddr) host_.addObservedAddress(*message.observedAddr);
  host_.log(LogLevel::kDebug, "identified " + peerText(peer) + " (" +
                                  message.agentVersion.value_or("unknown agent") + ", " +
                                  std::to_string(message.protocols.size()) + " protocols)");
  return true;
}

void IdentifyService::schedulePush() {
  if (pushScheduled_) return;
  pushScheduled_ = true;
  // Posting lets the running code finish first: of three protocol changes in a row, the second and
  // third find the flag set, and one push carries the list as it then stands. The weak pointers
  // keep neither host nor service alive for it.
  boost::asio::post(host_.executor(), [weak = host_.weak_from_this(),
                                       service = std::weak_ptr<IdentifyService*>(self_)] {
    auto host = weak.lock();
    auto alive = service.lock();
    if (!host || !alive || *alive == nullptr || host->isClosed()) return;
    IdentifyService& self = **alive;
    // Cleared before the push starts, so that a change made while it runs schedules another.
    self.pushScheduled_ = false;
    spawnDetached(host->executor(), self.pushAll(), host->config().log, "identify push");
  });
}

Task<void> IdentifyService::pushAll() {
  auto host = host_.shared_from_this();
  for (const auto& peer : host->connectedPeers()) {
    spawnDetached(host->executor(), pushWhenKnown(peer), host->config().log, "push");
  }
  co_return;
}

// A peer whose identify is still under way may already hold our old list:
// wait until we know whether it takes pushes, then push.
Task<void> IdentifyService::pushWhenKnown(PeerId peer) {
  auto host = host_.shared_from_this();
  for (const auto& connection : host->connections(peer)) {
    co_await host->waitConnectionSetup(connection.id);
  }
  if (host->isClosed()) co_return;
  // Support is read from the stored protocol list, which ask() fills during connection setup;
  // testing it before the wait above could skip peers that do take pushes.
  if (!host->peerStore().supports(peer, std::string(identify::kPushProtocolId))) co_return;
  std::vector<std::string> protocols{std::string(identify::kPushProtocolId)};
  auto opened = co_await host->newStream(peer, std::move(protocols));
  if (!opened) {
    host->log(LogLevel::kDebug,
              "identify push to " + peerText(peer) + " failed: " + opened.message());
    co_return;
  }
  StreamPtr stream = opened->stream;
  Deadline deadline(host->executor(), host->config().timeouts.identify,
                    [stream] { stream->reset(); });
  // The stream was asked for by peer, not by connection, so the observed address has to come from
  // the connection the host used.
  const auto message = ownMessage(opened->connection);
  auto written = co_await identify::writeMessage(*stream, message);
  if (written) written = co_await stream->closeWrite();
  if (written) co_await drainToEnd(*stream);
  stream->reset();
}

}  // namespace p2p
