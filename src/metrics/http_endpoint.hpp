// A small HTTP/1.1 server for the operator's endpoint, on a thread and an
// io_context of its own: nothing it does runs on the stack's I/O thread, so
// a scrape, a flood of connections or a slow client never delays a peer.
//
// Every resource a client can hold is bounded (see EndpointLimits): bytes
// and fields of a request (RequestHeadParser), connections at once, time to
// send a request, time idle between requests, time to take a response.
#pragma once

// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "metrics/request_head.hpp"
#include "p2p/common/result.hpp"
#include "startup/listen_endpoint.hpp"

namespace mirl::metrics {

struct EndpointLimits {
  // Connections at once. At the bound the connection that has waited
  // longest for its next request bytes is closed, so a new client (the
  // scraper) is still served however many others sit idle or trickle bytes.
  std::size_t maxConnections = 64;
  // From the first byte of a request to its end: a client sending a byte a
  // second is cut here, well before it could send kMaxHeaderBytes.
  std::chrono::milliseconds requestTime{std::chrono::seconds(10)};
  // An open connection with no request under way (keep-alive, or a client
  // that connected and sent nothing).
  std::chrono::milliseconds idleTime{std::chrono::seconds(30)};
  // For the client to take a whole response.
  std::chrono::milliseconds responseTime{std::chrono::seconds(10)};
};

struct HttpAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Runs on the endpoint's thread, once per routed request; it may block
// briefly (it holds up the endpoint, never the node).
using RouteHandler = std::function<HttpAnswer(Route)>;

class HttpEndpoint {
 public:
  // Binds and listens at once (a bind failure is returned), then serves on
  // its own thread until destroyed.
  static p2p::Result<std::unique_ptr<HttpEndpoint>> start(const ListenEndpoint& where,
                                                          RouteHandler handler,
                                                          EndpointLimits limits = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  std::uint16_t port() const { return port_; }
  // Connections open right now (tests).
  std::size_t openConnections() const { return open_.load(); }

  struct State;  // the endpoint thread's own (in the .cpp)

 private:
  explicit HttpEndpoint(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t>& open_;
  std::thread thread_;
};

}  // namespace mirl::metrics
