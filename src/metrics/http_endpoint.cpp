/*
 * Serves HTTP from coroutines that all run on one thread and share a State. HttpEndpoint::start
 * binds the socket and queues acceptLoop, which lists each connection as a Session and spawns
 * serve for it; serve then reads, routes and answers requests until the connection ends. Because
 * only the endpoint's thread touches the session list, it needs no lock, and just the count of
 * open connections is atomic for readers elsewhere. A session may be closed by makeRoom or at
 * shutdown while its coroutine is suspended, which serve learns from a failed operation or from
 * the listed flag.
 */
#include "metrics/http_endpoint.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <list>

namespace mirl::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes read ahead of the parser: one request's head and body at most.
constexpr std::size_t kReadBufferBytes = kMaxHeaderBytes + kMaxBodyBytes + 1024;
// After a failed accept (out of descriptors, say) before the next try.
constexpr std::chrono::milliseconds kAcceptPause{100};

// One client connection. Both the session list and the serve coroutine hold a shared_ptr to it, so
// it outlives its removal from the list for as long as the coroutine runs.
struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // True while the connection waits for (the rest of) a request, from
  // `waitingSince` on; false while it is answered.
  bool waiting = true;
  Clock::time_point waitingSince = Clock::now();
  // Turns false once, when unlist takes the session out, and never back.
  bool listed = true;
  // The session's own place in State::sessions, usable only while listed is true. List iterators
  // survive the removal of other elements, so no search is needed to erase.
  std::list<std::shared_ptr<Session>>::iterator where;
};

// Completion handler of the spawned coroutines: an exception ends the coroutine it escaped from
// and does not travel out of io.run(), which would end the process.
void ignoreException(std::exception_ptr) {}

}  // namespace

struct HttpEndpoint::State {
  State(RouteHandler routeHandler, EndpointLimits endpointLimits)
      : handler(std::move(routeHandler)), limits(endpointLimits) {}
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  RouteHandler handler;
  EndpointLimits limits;
  std::list<std::shared_ptr<Session>> sessions;  // endpoint thread only
  std::atomic<std::size_t> open{0};

  // A second call does nothing, so serve can close its session at the end even if makeRoom or the
  // destructor did so before.
  void unlist(Session& session) {
    if (!session.listed) return;
    session.listed = false;
    // This may drop the last reference to the session, so it must not be touched afterwards.
    sessions.erase(session.where);
    open.store(sessions.size());
  }
  // Closing the socket makes an operation that serve is waiting on finish with an error, and so
  // ends its coroutine. Errors are ignored because the client may already be gone.
  void closeSession(Session& session) {
    beast::error_code ignored;
    session.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    session.stream.socket().close(ignored);
    unlist(session);
  }
  // Makes room for one more: the connection waiting longest for request
  // bytes goes. False when every connection is being answered.
  bool makeRoom() {
    if (sessions.size() < limits.maxConnections) return true;
    std::shared_ptr<Session> oldest;
    for (const auto& session : sessions) {
      // Sessions being answered are passed over. Of two that wait since second 5 and second 9, the
      // one from second 5 goes.
      if (session->waiting && (!oldest || session->waitingSince < oldest->waitingSince)) {
        oldest = session;
      }
    }
    if (!oldest) return false;
    closeSession(*oldest);
    return true;
  }
};

namespace {

using State = HttpEndpoint::State;

HttpAnswer plainAnswer(unsigned status, std::string body) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(body) + "\n"};
}

// Settles 404 and 405 itself, so the handler is called for kMetrics and kStatus only.
HttpAnswer answerFor(State& state, Route route) {
  switch (route) {
    case Route::kNotFound:
      return plainAnswer(404, "not found: this endpoint serves GET /metrics and GET /status");
    case Route::kMethodNotAllowed:
      return plainAnswer(405, "method not allowed: only GET");
    case Route::kMetrics:
    case Route::kStatus:
      break;
  }
  return state.handler(route);
}

// The status for a request that could not be read; 0: just close.
unsigned failureStatus(const beast::error_code& ec) {
  // The limits are tested first: they share the category checked below and would otherwise come
  // out as 400.
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::buffer_overflow) return 431;
  // bad_target serves only to get hold of the category of HTTP errors. A client that hung up,
  // between requests or inside one, gets 0, and so does a timeout, which belongs to another
  // category.
  if (ec.category() == http::make_error_code(http::error::bad_target).category()  // a parse error
      && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

asio::awaitable<void> sendAnswer(Session& session, State& state, const HttpAnswer& answer,
                                 bool keepAlive, Route route, beast::error_code& ec) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  response.set(http::field::content_type, answer.contentType);
  response.set(http::field::cache_control, "no-store");
  if (route == Route::kMethodNotAllowed) response.set(http::field::allow, "GET");
  response.body() = answer.body;
  response.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  // Replaces the deadline left over from reading the request.
  session.stream.expires_after(state.limits.responseTime);
  co_await http::async_write(session.stream, response,
                             asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve(State& state, std::shared_ptr<Session> session) {
  // Kept across requests, since a read may already bring in the start of the next one.
  beast::flat_buffer buffer(kReadBufferBytes);
  beast::error_code ec;
  while (session->listed) {
    session->waiting = true;
    session->waitingSince = Clock::now();
    // Bytes left from the last read already belong to the next request, so the idle wait is
    // skipped and its request time starts now.
    if (buffer.size() == 0) {
      // Idle until the first byte of the next request.
      session->stream.expires_after(state.limits.idleTime);
      const std::size_t got = co_await session->stream.async_read_some(
          buffer.prepare(kReadBufferBytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(got);
    }
    // This is one fixed deadline for head and body together; bytes that trickle in do not extend
    // it.
    session->stream.expires_after(state.limits.requestTime);
    RequestHeadParser parser;
    co_await http::async_read(session->stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A connection closed meanwhile gets no answer. The others are told why and then closed,
      // because after a failed parse the start of a next request cannot be found.
      if (const unsigned status = failureStatus(ec); status != 0 && session->listed) {
        session->waiting = false;
        beast::error_code ignored;
        co_await sendAnswer(*session, state, plainAnswer(status, "bad request: " + ec.message()),
                            false, Route::kNotFound, ignored);
      }
      break;
    }
    // From here until the next round makeRoom cannot pick this session.
    session->waiting = false;
    const Route route = routeRequest(parser.method(), parser.target());
    const HttpAnswer answer = answerFor(state, route);
    if (!session->listed) break;  // closed for room (or the end) meanwhile
    const bool keepAlive = parser.keep_alive();
    co_await sendAnswer(*session, state, answer, keepAlive, route, ec);
    if (ec || !keepAlive) break;
  }
  state.closeSession(*session);
}

asio::awaitable<void> acceptLoop(State& state) {
  asio::steady_timer pause(state.io);
  while (state.acceptor.is_open()) {
    beast::error_code ec;
    tcp::socket socket =
        co_await state.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // The destructor's close ends a pending accept with operation_aborted. The second test catches
    // a close that came after the accept had completed but before this coroutine resumed.
    if (ec == asio::error::operation_aborted || !state.acceptor.is_open()) break;
    if (ec) {
      // Without the pause a lasting error would make this loop spin and take the thread's time
      // from open connections.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Every listed connection is being answered, so the newcomer is turned away rather than an
    // answer cut short.
    if (!state.makeRoom()) {
      socket.close(ec);
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    state.sessions.push_back(session);
    // Must be set before serve is spawned, because its closeSession erases through this iterator.
    session->where = std::prev(state.sessions.end());
    state.open.store(state.sessions.size());
    asio::co_spawn(state.io, serve(state, session), ignoreException);
  }
}

}  // namespace

p2p::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::start(const ListenEndpoint& where,
                                                               RouteHandler handler,
                                                               EndpointLimits limits) {
  auto state = std::make_shared<State>(std::move(handler), limits);
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(where.host, ec);
  if (ec) return p2p::makeError("bad address " + where.host + ": " + ec.message());
  const tcp::endpoint endpoint(address, where.port);
  state->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first error at the
  // check below.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return p2p::makeError("listen tcp " + where.text() + ": " + ec.message());
  const std::uint16_t port = state->acceptor.local_endpoint(ec).port();
  if (ec) return p2p::makeError("listen tcp " + where.text() + ": " + ec.message());
  // Queued before the thread starts: an io_context with no work returns from run() at once.
  asio::co_spawn(state->io, acceptLoop(*state), ignoreException);
  std::unique_ptr<HttpEndpoint> endpointObject(new HttpEndpoint(std::move(state)));
  endpointObject->port_ = port;
  return endpointObject;
}

// Members are initialised in the order of their declaration, so state_ is ready for open_ and for
// the thread, which comes last. The thread keeps its own reference to the state.
HttpEndpoint::HttpEndpoint(std::shared_ptr<State> state)
    : state_(std::move(state)), open_(state_->open), thread_([state = state_] {
        // Told apart from the node's other threads in top -H and stack dumps.
        ::pthread_setname_np(::pthread_self(), "metrics");
        state->io.run();
      }) {}

// The closing is posted because the sessions belong to the endpoint's thread. The destructor must
// run on another thread, as join() would otherwise wait for itself.
HttpEndpoint::~HttpEndpoint() {
  // Closing the acceptor and every connection ends every coroutine; run()
  // then returns by itself.
  asio::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    // The acceptor goes first, so that acceptLoop adds no session after the list has been emptied.
    state->acceptor.close(ignored);
    while (!state->sessions.empty()) state->closeSession(*state->sessions.front());
  });
  thread_.join();
}

}  // namespace mirl::metrics
