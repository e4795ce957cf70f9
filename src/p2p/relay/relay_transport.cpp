/*
 * Dials peers through a relay and accepts circuits that relays open to us. A dial connects to the
 * relay, sends a HOP on a new stream and, after a success status, returns that same stream as the
 * raw connection. Inbound streams reach serve, which reads one message; a STOP that passes
 * acceptCircuit is queued until RelayListener::accept takes it. The listener owns the queue and
 * the transport only watches it, so circuits are accepted just while a listener is open.
 */
#include "p2p/relay/relay_transport.hpp"

#include <array>
#include <optional>

#include "p2p/host/host.hpp"
#include "p2p/net/async_queue.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/relay/relay_message.hpp"

namespace p2p::relay {

namespace {

using Queue = AsyncQueue<RawConnection>;

// One message, read without taking a byte past it: right after the set-up
// the same stream carries the secured connection.
Task<Result<Bytes>> readOneMessage(Stream& stream) {
  return readOneDelimited(stream, kMaxMessageBytes);
}

// Takes its arguments by reference, so callers must await it at once, while the stream and message
// still exist.
Task<Status> writeMessage(Stream& stream, const RelayMessage& message) {
  const Bytes body = encodeMessage(message);
  co_return co_await writeDelimited(stream, body, kMaxMessageBytes);
}

struct CircuitAddress {
  Multiaddr relayTransport;  // may be empty: the host then uses what it knows
  PeerId relay;
  PeerId target;
};

// "<relay transport>/p2p/<relay>/p2p-circuit/p2p/<target>"; anything else
// (no relay named, a second hop, something after the target) is not ours to
// dial.
std::optional<CircuitAddress> parseCircuit(const Multiaddr& address) {
  const auto parts = address.components();
  // parts.size() stands for "no circuit component found yet".
  std::size_t circuit = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].code != proto::kP2pCircuit) continue;
    if (circuit != parts.size()) return std::nullopt;  // more than one hop
    circuit = i;
  }
  // Exactly one component must follow the circuit marker and at least one must precede it, which
  // also keeps both indexes below in range. In "/ip4/../tcp/../p2p/R/p2p-circuit/p2p/T" the marker
  // is at 3 of 5 parts, and 3 + 2 = 5.
  if (circuit == 0 || circuit == parts.size() || circuit + 2 != parts.size()) return std::nullopt;
  const auto& relayPart = parts[circuit - 1];
  const auto& targetPart = parts[circuit + 1];
  if (relayPart.code != proto::kP2p || targetPart.code != proto::kP2p) return std::nullopt;
  auto relay = PeerId::fromBytes(relayPart.value);
  auto target = PeerId::fromBytes(targetPart.value);
  if (!relay || !target) return std::nullopt;
  // Everything before the relay's ID: two parts in the example above, none for
  // "/p2p/R/p2p-circuit/p2p/T".
  std::vector<MultiaddrComponent> before(parts.begin(),
                                         parts.begin() + static_cast<std::ptrdiff_t>(circuit - 1));
  return CircuitAddress{Multiaddr::fromComponents(before), std::move(*relay), std::move(*target)};
}

// Holds the only lasting strong reference to the queue, so destroying the listener also ends the
// transport's view of it.
class RelayListener final : public Listener {
 public:
  explicit RelayListener(std::shared_ptr<Queue> queue)
      : queue_(std::move(queue)), address_(circuitListenAddress()) {}
  ~RelayListener() override { close(); }

  const Multiaddr& address() const override { return address_; }

  Task<Result<RawConnection>> accept() override {
    // The coroutine keeps its own reference, so the queue outlives a listener destroyed while
    // pop() is waiting.
    auto queue = queue_;
    auto next = co_await queue->pop();
    if (!next) co_return makeError(ErrorKind::kClosed, "relay listener closed");
    co_return std::move(*next);
  }

  void close() override {
    // The destructor calls close() again, so a second call must do nothing.
    if (queue_->isClosed()) return;
    queue_->close();
    // These connections were accepted from a relay but never handed to the host, so nobody else
    // would end their streams.
    for (auto& waiting : queue_->drain()) waiting.stream->reset();
  }

 private:
  std::shared_ptr<Queue> queue_;
  Multiaddr address_;
};

class RelayTransport final : public Transport, public std::enable_shared_from_this<RelayTransport> {
 public:
  RelayTransport(const TransportContext& context, TransportConfig config)
      : executor_(context.executor), log_(context.log), host_(context.host), config_(config) {}

  std::string_view name() const override { return "circuit relay"; }

  bool canDial(const Multiaddr& address) const override {
    return parseCircuit(address).has_value();
  }

  bool canListen(const Multiaddr& address) const override {
    return address == circuitListenAddress();
  }

  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override {
    if (!canListen(address)) {
      return makeError(ErrorKind::kUnsupportedProtocol,
                       "relay transport listens only on " + circuitListenAddress().toString());
    }
    // One open listener at a time. Once it is closed or destroyed, listening again is allowed.
    if (auto current = inbound_.lock(); current && !current->isClosed()) {
      return makeError("already listening on " + address.toString());
    }
    auto queue = std::make_shared<Queue>(executor_, config_.maxQueuedInbound);
    inbound_ = queue;
    return std::unique_ptr<Listener>(std::make_unique<RelayListener>(std::move(queue)));
  }

  Task<Result<RawConnection>> dial(Multiaddr address, CancelSlotPtr cancel) override {
    // Keeps the transport alive across the suspensions below, since its members are used after
    // them.
    auto self = shared_from_this();
    auto circuit = parseCircuit(address);
    if (!circuit) {
      co_return makeError(ErrorKind::kUnsupportedProtocol,
                          "not a relay address: " + address.toString());
    }
    auto host = host_.lock();
    if (!host || host->isClosed()) co_return makeError(ErrorKind::kClosed, "host is closed");
    // Refused before any connection is made: we can be neither our own relay nor our own target.
    if (circuit->relay == host->peerId() || circuit->target == host->peerId()) {
      co_return makeError("relay address " + address.toString() + " names ourselves");
    }
    std::vector<Multiaddr> relayAddresses;
    if (!circuit->relayTransport.empty()) relayAddresses.push_back(circuit->relayTransport);
    Status connected = co_await host->connect(circuit->relay, std::move(relayAddresses));
    if (!connected)
      co_return makeError(connected.error().kind,
                          "relay " + circuit->relay.toBase58() + ": " + connected.message());
    // connect() is not given the cancel slot and there is no stream to reset yet, so a cancel
    // during it is noticed only here.
    if (cancel->cancelled()) co_return makeError(ErrorKind::kCancelled, "relay dial cancelled");
    std::vector<std::string> protocols{std::string(kProtocolId)};
    auto opened = co_await host->newStream(circuit->relay, std::move(protocols));
    if (!opened) co_return opened.error();
    StreamPtr stream = opened->stream;
    // From here until dial ends, a cancel resets the stream. The lambda holds its own pointer to
    // it.
    CancelSlot::Scope abort(*cancel, [stream] { stream->reset(); });

    RelayMessage hop;
    hop.type = MessageType::kHop;
    hop.src = RelayPeer{host->peerId(), {}};
    for (const auto& own : host->advertisedAddresses()) {
      // Extra addresses are left out and not treated as an error: with the default of 8, a host
      // that advertises ten names its first eight.
      if (hop.src->addrs.size() >= config_.maxSourceAddrs) break;
      hop.src->addrs.push_back(own);
    }
    hop.dst = RelayPeer{circuit->target, {}};
    // Writing and reading form one task, so a single timeout covers both. The parameters are
    // values, which gives the coroutine its own copies instead of references into dial.
    auto exchange = [](StreamPtr channel, RelayMessage request) -> Task<Result<Bytes>> {
      Status written = co_await writeMessage(*channel, request);
      if (!written) co_return written.error();
      co_return co_await readOneMessage(*channel);
    };
    auto task = exchange(stream, std::move(hop));
    auto onExpiry = resetOnExpiry(stream);
    const std::string_view what = "relay answer";
    auto answer = co_await withTimeout(executor_, config_.handshakeTimeout, std::move(onExpiry),
                                       what, std::move(task));
    if (!answer) {
      stream->reset();
      // A cancel resets the stream, which shows up here as a failed exchange. Testing the flag
      // reports it as cancelled and not as a stream error.
      if (cancel->cancelled()) co_return makeError(ErrorKind::kCancelled, "relay dial cancelled");
      co_return answer.error();
    }
    auto decoded = decodeMessage(*answer);
    // All three conditions are needed before the code is read below: a HOP sent back, or a STATUS
    // without a code, counts as malformed.
    if (!decoded.ok() || decoded.message.type != MessageType::kStatus || !decoded.message.code) {
      stream->reset();
      co_return makeError(ErrorKind::kMalformed,
                          "relay " + circuit->relay.toBase58() + " answered no status");
    }
    if (*decoded.message.code != static_cast<std::int32_t>(StatusCode::kSuccess)) {
      stream->reset();
      co_return makeError("relay " + circuit->relay.toBase58() +
                          " refused: " + statusText(*decoded.message.code));
    }
    // The remote address is the full circuit address that was dialled, not the relay's own.
    co_return RawConnection{stream, Multiaddr(), address, true};
  }

  // The handler of relay streams that peers open to us.
  Task<void> serve(ProtocolStream incoming) {
    auto self = shared_from_this();
    StreamPtr stream = incoming.stream;
    auto task = readOneMessage(*stream);
    auto onExpiry = resetOnExpiry(stream);
    const std::string_view what = "relay request";
    // The time limit keeps a peer that opens a stream and sends nothing from holding it
    // indefinitely.
    auto body = co_await withTimeout(executor_, config_.handshakeTimeout, std::move(onExpiry), what,
                                     std::move(task));
    const std::string from = incoming.connection.remotePeer.toBase58();
    if (!body) {
      log(LogLevel::kDebug, "relay: no request from " + from + ": " + body.message());
      stream->reset();
      co_return;
    }
    auto decoded = decodeMessage(*body);
    if (!decoded.ok()) {
      log(LogLevel::kWarning, "relay: dropped a request from " + from + ": " + decoded.why);
      // The peer gets the code that decodeMessage chose, for example 400 for a body that is not
      // protobuf.
      co_await refuse(stream, decoded.failure);
      co_return;
    }
    switch (decoded.message.type) {
      case MessageType::kHop:
      case MessageType::kCanHop:
        // We relay for nobody.
        co_await refuse(stream, StatusCode::kHopCantSpeakRelay);
        co_return;
      case MessageType::kStop:
        co_await acceptCircuit(stream, incoming.connection, decoded.message);
        co_return;
      case MessageType::kStatus:
        break;
    }
    // Answers to our own HOPs are read in dial, so a status arriving here belongs to no request
    // and gets no reply.
    log(LogLevel::kWarning, "relay: dropped an unexpected status message from " + from);
    stream->reset();
  }

 private:
  void log(LogLevel level, const std::string& text) const {
    if (log_) log_(level, text);
  }

  // On success only the write side is closed, so that the answer can still be delivered; a reset
  // is kept for a failed write or close.
  static Task<void> refuse(StreamPtr stream, StatusCode code) {
    Status written = co_await writeMessage(*stream, statusMessage(code));
    if (written) written = co_await stream->closeWrite();
    if (!written) stream->reset();
  }

  // Both references point into serve's frame, which stays alive because serve awaits this call.
  Task<void> acceptCircuit(StreamPtr stream, const ConnectionInfo& relay,
                           const RelayMessage& stop) {
    auto host = host_.lock();
    // The source's ID is needed to build the remote address below.
    if (!stop.src) {
      co_await refuse(stream, StatusCode::kStopSrcMultiaddrInvalid);
      co_return;
    }
    // A STOP without a destination is taken as meant for us; one that names another peer is
    // refused. A host that is already gone gets the same answer.
    if (!host || (stop.dst && stop.dst->id != host->peerId())) {
      co_await refuse(stream, StatusCode::kStopDstMultiaddrInvalid);
      co_return;
    }
    auto queue = inbound_.lock();
    // Tested before success is written, so that a relay normally hears a refusal instead of a
    // success followed by a reset.
    if (!queue || queue->isClosed() || queue->size() >= queue->capacity()) {
      co_await refuse(stream, StatusCode::kStopRelayRefused);
      co_return;
    }
    // Must be complete before the connection is queued: the host may then start securing it, and
    // those bytes would mix with the status on the same stream.
    Status written = co_await writeMessage(*stream, statusMessage(StatusCode::kSuccess));
    if (!written) {
      stream->reset();
      co_return;
    }
    // The remote end as "<relay's address>/p2p/<relay>/p2p-circuit/p2p/<source>".
    Multiaddr remote = relay.remoteAddr.encapsulate(*Multiaddr::parse(
        "/p2p/" + relay.remotePeer.toBase58() + "/p2p-circuit/p2p/" + stop.src->id.toBase58()));
    RawConnection raw{stream, circuitListenAddress(), std::move(remote), true};
    // The queue may have filled while we wrote.
    if (!queue->tryPush(raw)) stream->reset();
  }

  boost::asio::any_io_executor executor_;
  LogHook log_;
  std::weak_ptr<Host> host_;
  TransportConfig config_;
  // Set by listen() and expired once the listener is gone; acceptCircuit then refuses with
  // kStopRelayRefused.
  std::weak_ptr<Queue> inbound_;
};

}  // namespace

Multiaddr circuitListenAddress() {
  return *Multiaddr::parse("/p2p-circuit");
}

namespace {

// The host may still hold the handler after the transport is gone, in which case the stream is
// reset. Otherwise the strong reference lasts until serve has finished.
Task<void> serveWith(std::weak_ptr<RelayTransport> weak, ProtocolStream incoming) {
  auto transport = weak.lock();
  if (!transport) {
    incoming.stream->reset();
    co_return;
  }
  co_await transport->serve(std::move(incoming));
}

}  // namespace

TransportFactory relayTransport(TransportConfig config) {
  return [config](const TransportContext& context) -> TransportPtr {
    auto transport = std::make_shared<RelayTransport>(context, config);
    if (auto host = context.host.lock()) {
      // The handler captures a weak pointer so that its registration on the host does not keep the
      // transport alive.
      std::weak_ptr<RelayTransport> weak = transport;
      host->setStreamHandler(std::string(kProtocolId), [weak](ProtocolStream incoming) {
        return serveWith(weak, std::move(incoming));
      });
    }
    return transport;
  };
}

}  // namespace p2p::relay
