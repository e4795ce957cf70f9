/*
 * Turns a host and port, or an accepted socket, into a byte stream over WebSocket. A dial checks
 * its input, resolves, connects, performs the TLS handshake if asked to, and then sends the HTTP
 * upgrade; an accept runs just the server side of the upgrade. One StepLimits object spans all
 * steps of an attempt: each step registers how to abort itself, and a deadline or the caller's
 * cancel triggers whichever is registered. After a step, the code checks both its error code and
 * whether the limits stopped it, because an abort can coincide with a step that succeeded.
 */
#include "p2p/websocket/websocket_handshake.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <optional>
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

// The limits of one dial or accept: a time limit and, for dials, the
// caller's cancellation. Either aborts the step under way through `steps`.
class StepLimits {
 public:
  // steps_ is declared first because the deadline's callback copies it during construction. The
  // callbacks hold the slot by shared pointer, so they do not depend on this object's address.
  // external may be null, in which case just the deadline can stop the steps.
  StepLimits(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
             CancelSlotPtr external)
      : steps_(std::make_shared<CancelSlot>()),
        deadline_(executor, limit, [steps = steps_] { steps->cancel(); }),
        external_(std::move(external)) {
    if (external_) outer_.emplace(*external_, [steps = steps_] { steps->cancel(); });
  }
  StepLimits(const StepLimits&) = delete;
  StepLimits& operator=(const StepLimits&) = delete;

  CancelSlot& steps() { return *steps_; }
  bool stopped() const { return steps_->cancelled(); }
  // The error of a step that failed with `ec` or was aborted.
  Error stepError(const std::string& step, const boost::system::error_code& ec) const {
    // An aborted step usually reports a bare "operation aborted", so the cause is looked up first:
    // a lookup cut off by the deadline becomes "resolving timed out" with kTimeout. If the
    // deadline and the caller's cancel both struck, the timeout is reported.
    if (deadline_.expired()) return makeError(ErrorKind::kTimeout, step + " timed out");
    if (external_ && external_->cancelled()) {
      return makeError(ErrorKind::kCancelled, step + " cancelled");
    }
    return makeError(step + " failed: " + ec.message());
  }

 private:
  CancelSlotPtr steps_;
  Deadline deadline_;
  CancelSlotPtr external_;
  std::optional<CancelSlot::Scope> outer_;
};

// Closing the lowest layer makes whatever operation is pending on the socket fail, be it TLS or
// WebSocket. The handler shares ownership of the socket, so it stays valid for as long as the
// scope is registered. The scope refers to the slot inside limits and must end before limits does.
template <typename NextLayer>
CancelSlot::Scope abortOnStop(StepLimits& limits,
                              const std::shared_ptr<websocket_detail::Socket<NextLayer>>& socket) {
  return CancelSlot::Scope(limits.steps(),
                           [socket] { websocket_detail::closeLowestLayer(*socket); });
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Host and path go into the request line and headers as they are.
bool fitsRequestHead(const std::string& text) {
  // Refuses spaces, control characters and DEL. A carriage return or line feed would end the
  // header line early, and a space would split the request line. The cast matters where char is
  // signed: a UTF-8 byte such as 0xC3 would be negative there and wrongly count as below 0x20.
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// Takes host and limits by reference, which holds because dial keeps both in its own frame while
// it awaits this.
Task<Result<tcp::socket>> connectTcp(const asio::any_io_executor& executor, const std::string& host,
                                     std::uint16_t port, StepLimits& limits) {
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  {
    tcp::resolver resolver(executor);
    // Each step has its own block, so its abort handler is removed before the resolver or socket
    // it refers to goes away or is moved.
    CancelSlot::Scope abort(limits.steps(), [&resolver] { resolver.cancel(); });
    // The port is already a number, so numeric_service spares a lookup of service names. IP
    // literals take this path too and come back as endpoints.
    endpoints =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || limits.stopped()) co_return limits.stepError("resolving", ec);

  tcp::socket socket(executor);
  {
    CancelSlot::Scope abort(limits.steps(), [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || limits.stopped()) co_return limits.stepError("connecting", ec);
  // The result is not checked: without this option the connection still works, just with more
  // delay for small writes.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// Shared by plain and TLS dials; for TLS the handshake of that layer must be finished first. The
// socket is configured before the handshake starts.
template <typename NextLayer>
Task<Status> upgrade(websocket_detail::Socket<NextLayer>& socket, const std::string& hostHeader,
                     const std::string& path, const StepLimits& limits) {
  websocket_detail::configureSocket(socket);
  beast::websocket::response_type response;
  boost::system::error_code ec;
  co_await socket.async_handshake(response, hostHeader, path,
                                  asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec, because closing the socket on a stop also yields an error that would hide
  // the timeout or cancellation.
  if (limits.stopped()) co_return limits.stepError("websocket handshake", ec);
  // The server answered with something other than a switch of protocols, so its status, for
  // example 403, says more than the generic error text.
  if (ec == beast::websocket::error::upgrade_declined) {
    co_return makeError("websocket upgrade refused with HTTP status " +
                        std::to_string(response.result_int()));
  }
  if (ec) co_return makeError("websocket handshake failed: " + ec.message());
  co_return Status{};
}

Task<Result<StreamPtr>> dialPlain(tcp::socket connection, const std::string& hostHeader,
                                  const std::string& path, StepLimits& limits) {
  auto socket = std::make_shared<PlainSocket>(std::move(connection));
  Status upgraded;
  {
    // The block removes the abort handler before the stream is handed out; otherwise a deadline
    // that passes just afterwards would close a connection already in use.
    auto abort = abortOnStop(limits, socket);
    upgraded = co_await upgrade(*socket, hostHeader, path, limits);
  }
  if (!upgraded) co_return upgraded.error();
  co_return StreamPtr(
      std::make_shared<websocket_detail::WebSocketStream<tcp::socket>>(socket, nullptr));
}

// Builds the layers from the bottom up: TCP socket, TLS, then WebSocket. Server name, verify mode
// and name check must all be set before the TLS handshake, which is where they take effect.
Task<Result<StreamPtr>> dialTls(tcp::socket connection, const std::string& host,
                                const std::string& hostHeader, const std::string& path,
                                StepLimits& limits) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return makeError("loading trusted certificates failed: " + ec.message());
  // A client does not insist on a valid certificate unless told to; with verify_peer the handshake
  // fails when the chain does not lead to one of the certificates loaded above.
  context->set_verify_mode(asio::ssl::verify_peer);

  auto socket = std::make_shared<TlsSocket>(std::move(connection), *context);
  auto abort = abortOnStop(limits, socket);
  auto& tls = socket->next_layer();
  // Names get SNI; IP literals must not be sent as one.
  // (SSL_set_tlsext_host_name spelt out: the macro casts old-style.)
  if (!isIpLiteral(host) &&
      SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    co_return makeError("setting the TLS server name failed");
  }
  // Chain verification alone would accept a valid certificate issued for a different host; this
  // also matches the certificate's names against the host we dialled.
  tls.set_verify_callback(asio::ssl::host_name_verification(host), ec);
  if (ec) co_return makeError("setting up TLS verification failed: " + ec.message());
  co_await tls.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec || limits.stopped()) co_return limits.stepError("TLS handshake", ec);

  auto upgraded = co_await upgrade(*socket, hostHeader, path, limits);
  if (!upgraded) co_return upgraded.error();
  co_return StreamPtr(std::make_shared<websocket_detail::WebSocketStream<TlsLayer>>(
      socket, std::shared_ptr<void>(context)));
}

// Takes its parameters by value because a coroutine may run after the caller's temporaries are
// gone.
Task<Result<StreamPtr>> dial(asio::any_io_executor executor, std::string host, std::uint16_t port,
                             std::string path, bool secure, std::chrono::milliseconds timeout,
                             CancelSlotPtr cancel) {
  const std::string target = host + ":" + std::to_string(port);
  // Puts the target in front of the message but keeps the kind, so callers can still tell a
  // timeout from a cancel.
  auto fail = [&target](const Error& reason) {
    return makeError(reason.kind, "websocket dial to " + target + ": " + reason.message);
  };
  if (host.empty() || !fitsRequestHead(host)) co_return fail(makeError("invalid host name"));
  if (path.empty()) path = "/";
  if (path.front() != '/' || !fitsRequestHead(path)) co_return fail(makeError("invalid path"));

  // A single deadline covers everything from here on: with a limit of 10 seconds, a connect that
  // takes 4 leaves 6 for TLS and the upgrade.
  StepLimits limits(executor, timeout, std::move(cancel));
  auto connection = co_await connectTcp(executor, host, port, limits);
  if (!connection) co_return fail(connection.error());
  const std::string hostHeader = webSocketHostHeader(host, port, secure);
  // (No co_await inside ?: — g++ 12 destroys such a result twice.)
  Result<StreamPtr> stream = makeError("");
  // Both branches overwrite the empty error that stream starts out with.
  if (secure) {
    stream = co_await dialTls(std::move(*connection), host, hostHeader, path, limits);
  } else {
    stream = co_await dialPlain(std::move(*connection), hostHeader, path, limits);
  }
  if (!stream) co_return fail(stream.error());
  co_return stream;
}

}  // namespace

std::string webSocketHostHeader(const std::string& host, std::uint16_t port, bool secure) {
  // The port is passed separately, so a colon in host marks an IPv6 literal, which needs brackets
  // to keep its colons apart from the port's. Host ::1 with port 8080 gives [::1]:8080, while
  // example.org with port 443 and TLS gives just example.org.
  std::string header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::uint16_t defaultPort = secure ? 443 : 80;
  if (port != defaultPort) header += ":" + std::to_string(port);
  return header;
}

// Not a coroutine itself: the executor is copied now, so callers may pass a
// temporary and await later.
Task<Result<StreamPtr>> dialWebSocket(const asio::any_io_executor& executor, std::string host,
                                      std::uint16_t port, std::string path, bool secure,
                                      std::chrono::milliseconds timeout, CancelSlotPtr cancel) {
  return dial(executor, std::move(host), port, std::move(path), secure, timeout, std::move(cancel));
}

Task<Result<StreamPtr>> acceptWebSocket(tcp::socket connection, std::chrono::milliseconds timeout) {
  // The executor is taken before the next line moves the connection away. There is no caller's
  // cancel here, so a stop can only mean that the time ran out.
  StepLimits limits(connection.get_executor(), timeout, nullptr);
  auto socket = std::make_shared<PlainSocket>(std::move(connection));
  websocket_detail::configureSocket(*socket);
  boost::system::error_code ec;
  {
    auto abort = abortOnStop(limits, socket);
    co_await socket->async_accept(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The socket is closed even when ec is clear but the deadline has struck, since the handler may
  // already have closed it and no working stream could be built on it.
  if (ec || limits.stopped()) {
    websocket_detail::closeLowestLayer(*socket);
    const Error failed = limits.stepError("handshake", ec);
    co_return makeError(failed.kind, "websocket accept: " + failed.message);
  }
  co_return StreamPtr(
      std::make_shared<websocket_detail::WebSocketStream<tcp::socket>>(socket, nullptr));
}

}  // namespace p2p
