// The inbound side of the DHT protocol: one peer's stream of requests, each
// answered in turn, until the peer ends its side. A stream left silent for
// `idle` between requests is reset; so is one that carries a malformed or
// oversized message or a request that breaks the protocol (one warning,
// "resetting stream from <peer>: ...").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::kad {

struct RequestServer {
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds idle;
  // The answer to one request (nullopt: none is sent), or the protocol
  // breach that ends the stream.
  std::function<Result<std::optional<Message>>(const Message&)> answer;
  // False once the DHT has stopped: the stream is then left as it is.
  std::function<bool()> serving;
  std::function<void(const std::string&)> warn;
};

Task<void> serveRequests(RequestServer server, StreamPtr stream, PeerId from);

}  // namespace p2p::kad
