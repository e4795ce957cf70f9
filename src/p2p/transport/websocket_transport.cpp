/*
 * Carries connections over WebSocket on top of the TCP helpers. A dial hands host and port to
 * dialWebSocket; listening opens an ordinary TCP acceptor and gives it to a WebSocketListener.
 * There one coroutine accepts sockets and starts a separate upgrade for each, and finished
 * connections pass through a bounded queue to accept(). The listener and its coroutines share a
 * reference-counted State, so a coroutine still running after the listener is destroyed keeps
 * valid data, and the closed flag tells the accept loop to stop.
 */
#include "p2p/transport/websocket_transport.hpp"

#include "p2p/common/spawn.hpp"
#include "p2p/net/async_queue.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/transport/tcp_transport.hpp"
#include "p2p/websocket/websocket_handshake.hpp"

namespace p2p {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Connections whose upgrade ended but that the host has not taken yet; more
// are dropped (the host takes them at once unless it is overloaded).
constexpr std::size_t kReadyBacklog = 64;

// Exactly one component may follow the port, so /ws followed by anything else is refused.
bool endsInWs(const std::vector<MultiaddrComponent>& rest) {
  return rest.size() == 1 && rest[0].code == proto::kWs;
}

// The TCP part of /ip4|ip6/<addr>/tcp/<port>/ws.
std::optional<Multiaddr> tcpPartForListening(const Multiaddr& address) {
  auto parts = address.components();
  if (parts.size() != 3 || (parts[0].code != proto::kIp4 && parts[0].code != proto::kIp6) ||
      parts[1].code != proto::kTcp || parts[2].code != proto::kWs) {
    return std::nullopt;
  }
  parts.pop_back();
  return Multiaddr::fromComponents(parts);
}

Multiaddr withWs(const Multiaddr& tcpAddress) {
  auto parsed = Multiaddr::parse(tcpAddress.toString() + "/ws");
  return parsed ? *parsed : tcpAddress;
}

// Accepts TCP connections and upgrades each on its own, so that one slow
// client does not hold up the others; finished ones wait in a queue.
class WebSocketListener final : public Listener {
 public:
  // The loop gets its own reference to the state, not to the listener, and so may outlive it.
  WebSocketListener(const asio::any_io_executor& executor, tcp::acceptor acceptor,
                    Multiaddr tcpAddress, LogHook log)
      : state_(std::make_shared<State>(executor, std::move(acceptor), std::move(tcpAddress),
                                       std::move(log))) {
    spawnDetached(executor, acceptLoop(state_), state_->log, "websocket accept loop");
  }
  ~WebSocketListener() override { close(); }

  const Multiaddr& address() const override { return state_->address; }

  Task<Result<RawConnection>> accept() override {
    // The local copy keeps the queue alive while this coroutine waits, even if the listener is
    // destroyed meanwhile.
    auto state = state_;
    auto next = co_await state->ready.pop();
    if (!next)
      co_return makeError(ErrorKind::kClosed,
                          "listener on " + state->address.toString() + " closed");
    co_return std::move(*next);
  }

  void close() override {
    // Makes a second call harmless, such as the destructor's after an explicit close.
    if (state_->closed) return;
    // Set before the acceptor is closed, so that the accept loop, woken by the failed accept, sees
    // the flag and ends instead of pausing for a retry.
    state_->closed = true;
    state_->tcp.close();
    state_->ready.close();
    // Connections that were upgraded but never taken have no other owner to end them, so they are
    // reset here.
    for (auto& raw : state_->ready.drain()) raw.stream->reset();
  }

 private:
  struct State {
    // The inner TCP listener keeps the bare address, while the address shown to the host has /ws
    // appended.
    State(const asio::any_io_executor& io, tcp::acceptor acceptor, Multiaddr tcpAddress,
          LogHook hook)
        : executor(io),
          tcp(std::move(acceptor), tcpAddress),
          address(withWs(tcpAddress)),
          ready(io, kReadyBacklog),
          log(std::move(hook)) {}
    asio::any_io_executor executor;
    TcpListener tcp;
    Multiaddr address;
    AsyncQueue<RawConnection> ready;
    LogHook log;
    bool closed = false;
  };

  static Task<void> acceptLoop(std::shared_ptr<State> state) {
    while (!state->closed) {
      auto socket = co_await state->tcp.acceptSocket();
      if (state->closed) break;
      if (!socket) {
        // An accept error such as running out of file descriptors can recur at once; the pause
        // keeps the loop from spinning. The loop condition then checks closed again.
        co_await pauseFor(state->executor, kAcceptRetryPause);
        continue;
      }
      spawnDetached(state->executor, upgrade(state, std::move(*socket)), state->log,
                    "websocket upgrade");
    }
  }

  static Task<void> upgrade(std::shared_ptr<State> state, tcp::socket socket) {
    boost::system::error_code ec;
    RawConnection raw;
    // Read now because the socket is moved into the handshake below.
    raw.localAddr = withWs(endpointAddress(socket.local_endpoint(ec)));
    raw.remoteAddr = withWs(endpointAddress(socket.remote_endpoint(ec)));
    auto stream = co_await acceptWebSocket(std::move(socket));
    if (!stream) co_return;  // the client's problem; nothing reached the host
    raw.stream = std::move(*stream);
    // A refused push leaves raw in our hands, so its stream can still be reset.
    if (!state->ready.tryPush(raw)) raw.stream->reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

bool WebSocketTransport::canDial(const Multiaddr& address) const {
  auto target = parseTcpTarget(address);
  return target && endsInWs(target->rest);
}

bool WebSocketTransport::canListen(const Multiaddr& address) const {
  return tcpPartForListening(address).has_value();
}

Task<Result<RawConnection>> WebSocketTransport::dial(Multiaddr address, CancelSlotPtr cancel) {
  auto target = parseTcpTarget(address);
  if (!target) co_return target.error();
  if (!endsInWs(target->rest)) {
    co_return makeError(ErrorKind::kUnsupportedProtocol,
                        "cannot dial " + address.toString() + ": not a WebSocket address");
  }
  // Path "/" without TLS, since /ws stands for the unencrypted form.
  auto stream = co_await dialWebSocket(executor_, target->host, target->port, "/", false,
                                       kWebSocketDialTimeout, cancel);
  if (!stream) {
    // Rebuilds the error with the address in front but keeps its kind, so a cancelled dial is
    // still kCancelled to the caller.
    co_return Error{"cannot dial " + address.toString() + ": " + stream.message(),
                    stream.error().kind};
  }
  RawConnection raw;
  raw.stream = std::move(*stream);
  // The peer's address is the one dialled, so a DNS name stays a name. localAddr is left empty, as
  // the socket is hidden inside the stream.
  raw.remoteAddr = std::move(address);
  co_return raw;
}

Result<std::unique_ptr<Listener>> WebSocketTransport::listen(const Multiaddr& address) {
  auto tcpPart = tcpPartForListening(address);
  if (!tcpPart) {
    return makeError(ErrorKind::kUnsupportedProtocol, "cannot listen on " + address.toString() +
                                                          ": only /ip4|ip6/<addr>/tcp/<port>/ws");
  }
  auto acceptor = openAcceptor(executor_, *tcpPart);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  // Must be read before the acceptor is moved into the listener; it carries the real port if 0 was
  // asked for.
  auto bound = endpointAddress(acceptor->local_endpoint(ec));
  return std::unique_ptr<Listener>(
      std::make_unique<WebSocketListener>(executor_, std::move(*acceptor), std::move(bound), log_));
}

TransportFactory webSocketTransport() {
  return [](const TransportContext& context) -> TransportPtr {
    return std::make_shared<WebSocketTransport>(context.executor, context.log);
  };
}

}  // namespace p2p
