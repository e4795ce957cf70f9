/*
 * Builds WebSocket byte streams over Boost.Asio and Beast. A dial checks host and path, resolves
 * the name, connects TCP, runs TLS when asked, then upgrades over HTTP; accepting starts at the
 * upgrade. One Deadline spans the whole sequence: before a network step suspends, an action that
 * aborts it is registered, and afterwards both the error code and the deadline are checked, since
 * an expiry otherwise looks like ordinary failed I/O. The resolver and sockets sit in shared
 * pointers so that the timer can refer to them weakly. Failures come back as error results, not
 * exceptions.
 */
#include "p2p/websocket/websocket_transport.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "p2p/websocket/websocket_stream.hpp"

namespace p2p {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsLayer = asio::ssl::stream<tcp::socket>;
using PlainSocket = websocket_detail::Socket<tcp::socket>;
using TlsSocket = websocket_detail::Socket<TlsLayer>;

// A time limit over several steps: when it passes, whatever step is current
// is aborted by the action registered for it.
class Deadline {
 public:
  // The clock starts here, not at the first registered step. The handler captures the shared state
  // instead of this, because a cancelled wait still completes later, when the Deadline may already
  // be gone.
  Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : timer_(executor) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      // Cancelling the timer, as the destructor does, completes the wait with an error code; that
      // is not an expiry.
      if (ec) return;
      // Set before the abort runs, so the interrupted step finds expired() true when it resumes
      // and reports a timeout.
      state->expired = true;
      if (state->abort) state->abort();
    });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The action must hold only weak references: it may run after the step.
  void onExpiry(std::function<void()> abort) { state_->abort = std::move(abort); }
  bool expired() const { return state_->expired; }

 private:
  // Shared between the Deadline and its pending timer handler. The abort action is empty until the
  // first step registers one, and each later registration replaces the one before.
  struct State {
    bool expired = false;
    std::function<void()> abort;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

// Serves the steps that run once the connection is wrapped for WebSocket. Closing the TCP layer
// makes a pending TLS or upgrade operation complete with an error, which resumes the coroutine
// waiting for it.
template <typename NextLayer>
void abortOnExpiry(Deadline& deadline,
                   const std::shared_ptr<websocket_detail::Socket<NextLayer>>& socket) {
  deadline.onExpiry([weak = std::weak_ptr(socket)] {
    if (auto locked = weak.lock()) websocket_detail::closeLowestLayer(*locked);
  });
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Host and path go into the request line and headers as they are.
bool fitsRequestHead(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // char may be signed, and then a UTF-8 byte such as 0xC3 would be -61 and count as a control
    // character. As unsigned it is 195 and passes, while space, CR, LF and DEL are still rejected;
    // a CR LF would end the header line early.
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The deadline takes precedence over ec: an aborted step ends with a cancellation or closed-socket
// error that would hide the real cause, and ec may even be success if the step finished just as
// time ran out.
std::string stepError(const Deadline& deadline, const std::string& step,
                      const boost::system::error_code& ec) {
  if (deadline.expired()) return step + " timed out";
  return step + " failed: " + ec.message();
}

// Resolves the name and tries the resulting endpoints in turn until one connects. The strings and
// the deadline are references, so the caller must keep them alive until the task completes; dial
// does so by awaiting it.
Task<Result<tcp::socket>> connectTcp(const asio::any_io_executor& executor, const std::string& host,
                                     std::uint16_t port, Deadline& deadline) {
  auto resolver = std::make_shared<tcp::resolver>(executor);
  deadline.onExpiry([weak = std::weak_ptr(resolver)] {
    if (auto locked = weak.lock()) locked->cancel();
  });
  boost::system::error_code ec;
  auto endpoints =
      co_await resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec || deadline.expired()) co_return makeError(stepError(deadline, "resolving", ec));

  auto socket = std::make_shared<tcp::socket>(executor);
  // Replaces the resolver's action, so from here on an expiry closes the connecting socket.
  deadline.onExpiry([weak = std::weak_ptr(socket)] {
    boost::system::error_code ignored;
    if (auto locked = weak.lock()) locked->close(ignored);
  });
  co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || deadline.expired()) co_return makeError(stepError(deadline, "connecting", ec));
  // Small writes go out without waiting for earlier ones to be acknowledged. The error code is not
  // looked at: the connection works without this option.
  socket->set_option(tcp::no_delay(true), ec);
  // The socket leaves its shared pointer here, so the registered action finds nothing to close
  // once this coroutine ends; the next step has to register its own.
  co_return std::move(*socket);
}

// Client side of the HTTP upgrade, the same for plain and TLS sockets. The caller must already
// have registered the abort action for the socket, as this only reads the deadline.
template <typename NextLayer>
Task<Status> upgrade(websocket_detail::Socket<NextLayer>& socket, const std::string& hostHeader,
                     const std::string& path, const Deadline& deadline) {
  websocket_detail::configureSocket(socket);
  beast::websocket::response_type response;
  boost::system::error_code ec;
  co_await socket.async_handshake(response, hostHeader, path,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (deadline.expired()) co_return makeError("websocket handshake timed out");
  // Beast reports a refusal as a single error code; the reason is in the response it filled in, so
  // a 404 or 403 from the server shows up in the message.
  if (ec == beast::websocket::error::upgrade_declined) {
    co_return makeError("websocket upgrade refused with HTTP status " +
                        std::to_string(response.result_int()));
  }
  if (ec) co_return makeError("websocket handshake failed: " + ec.message());
  co_return Status{};
}

// On failure the shared pointer is the only owner of the socket, so returning the error also
// closes the connection.
Task<Result<StreamPtr>> dialPlain(tcp::socket connection, const std::string& hostHeader,
                                  const std::string& path, Deadline& deadline) {
  auto socket = std::make_shared<PlainSocket>(std::move(connection));
  abortOnExpiry(deadline, socket);
  auto upgraded = co_await upgrade(*socket, hostHeader, path, deadline);
  if (!upgraded) co_return upgraded.error();
  co_return StreamPtr(
      std::make_shared<websocket_detail::WebSocketStream<tcp::socket>>(socket, nullptr));
}

Task<Result<StreamPtr>> dialTls(tcp::socket connection, const std::string& host,
                                const std::string& hostHeader, const std::string& path,
                                Deadline& deadline) {
  // Held by a shared pointer because the finished stream has to keep it: it is passed below as the
  // stream's keepAlive.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return makeError("loading trusted certificates failed: " + ec.message());
  // Without this a client handshake would succeed even with a certificate that fails verification.
  context->set_verify_mode(asio::ssl::verify_peer);

  auto socket = std::make_shared<TlsSocket>(std::move(connection), *context);
  abortOnExpiry(deadline, socket);
  auto& tls = socket->next_layer();
  // Names get SNI; IP literals must not be sent as one.
  // (SSL_set_tlsext_host_name spelt out: the macro casts old-style.)
  if (!isIpLiteral(host) &&
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    co_return makeError("setting the TLS server name failed");
  }
  // A valid chain only shows that some trusted authority issued the certificate; this also ties it
  // to the host that was dialled. It must be in place before the handshake, which runs the check.
  tls.set_verify_callback(asio::ssl::host_name_verification(host), ec);
  if (ec) co_return makeError("setting up TLS verification failed: " + ec.message());
  co_await tls.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec || deadline.expired()) co_return makeError(stepError(deadline, "TLS handshake", ec));

  auto upgraded = co_await upgrade(*socket, hostHeader, path, deadline);
  if (!upgraded) co_return upgraded.error();
  co_return StreamPtr(std::make_shared<websocket_detail::WebSocketStream<TlsLayer>>(
      socket, std::shared_ptr<void>(context)));
}

// The parameters are values because the coroutine outlives the call; the helpers it awaits borrow
// them by reference from this frame.
Task<Result<StreamPtr>> dial(asio::any_io_executor executor, std::string host, std::uint16_t port,
                             std::string path, bool secure, std::chrono::milliseconds timeout) {
  const std::string target = host + ":" + std::to_string(port);
  auto fail = [&target](const std::string& reason) {
    return makeError("websocket dial to " + target + ": " + reason);
  };
  // Checked before any network work, so bad input fails at once and never reaches the resolver or
  // the request head.
  if (host.empty() || !fitsRequestHead(host)) co_return fail("invalid host name");
  if (path.empty()) path = "/";
  if (path.front() != '/' || !fitsRequestHead(path)) co_return fail("invalid path");

  Deadline deadline(executor, timeout);
  auto connection = co_await connectTcp(executor, host, port, deadline);
  // The helpers name only the failed step; the target is put in front here, giving for example
  // "websocket dial to host:443: connecting timed out".
  if (!connection) co_return fail(connection.message());
  const std::string hostHeader = webSocketHostHeader(host, port, secure);
  // (No co_await inside ?: — g++ 12 destroys such a result twice.)
  Result<StreamPtr> stream = makeError("");
  if (secure) {
    stream = co_await dialTls(std::move(*connection), host, hostHeader, path, deadline);
  } else {
    stream = co_await dialPlain(std::move(*connection), hostHeader, path, deadline);
  }
  if (!stream) co_return fail(stream.message());
  co_return stream;
}

}  // namespace

// Expects an IPv6 literal without brackets, as any colon adds them: "::1" with port 8080 gives
// "[::1]:8080". Port 443 is dropped when secure but kept as ":443" on a plain connection.
std::string webSocketHostHeader(const std::string& host, std::uint16_t port, bool secure) {
  std::string header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::uint16_t defaultPort = secure ? 443 : 80;
  if (port != defaultPort) header += ":" + std::to_string(port);
  return header;
}

// Not a coroutine itself: the executor is copied now, so callers may pass a
// temporary and await later.
Task<Result<StreamPtr>> dialWebSocket(const asio::any_io_executor& executor, std::string host,
                                      std::uint16_t port, std::string path, bool secure,
                                      std::chrono::milliseconds timeout) {
  return dial(executor, std::move(host), port, std::move(path), secure, timeout);
}

Task<Result<StreamPtr>> acceptWebSocket(tcp::socket connection, std::chrono::milliseconds timeout) {
  // The executor has to be read before the next line moves the connection away.
  Deadline deadline(connection.get_executor(), timeout);
  auto socket = std::make_shared<PlainSocket>(std::move(connection));
  abortOnExpiry(deadline, socket);
  websocket_detail::configureSocket(*socket);
  boost::system::error_code ec;
  co_await socket->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  // An expired deadline counts as failure even when ec is success, because the abort action may
  // already have closed the socket.
  if (ec || deadline.expired()) {
    websocket_detail::closeLowestLayer(*socket);
    co_return makeError("websocket accept: " + stepError(deadline, "handshake", ec));
  }
  co_return StreamPtr(
      std::make_shared<websocket_detail::WebSocketStream<tcp::socket>>(socket, nullptr));
}

}  // namespace p2p
