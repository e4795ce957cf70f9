// One DHT request to a peer on a stream of its own: open the stream, write
// the request, read one answer of the same type, end the stream. The caller
// has the answer or an error within `limit`, whatever the peer (or the dial
// before it) does: the work runs detached, and a stream still open when the
// caller gives up is reset.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "p2p/common/log_hook.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::kad {

struct RequestExchange {
  boost::asio::any_io_executor executor;
  // Until the answer is read; the peer then has as long again to close its
  // side before the stream is reset.
  std::chrono::milliseconds limit;
  // Opens the stream for the request, connecting first if need be. Once
  // `wanted` turns false the caller has given up and opening should stop at
  // its next step.
  std::function<Task<Result<StreamPtr>>(std::function<bool()> wanted)> open;
  // A warning about the peer's answer ("resetting stream to <peer>: ...").
  std::function<void(const std::string&)> warn;
  // Where an exception escaping the detached work is logged.
  LogHook log;
};

// Sends `request` to `peer` as `exchange` says; the answer, or an error when
// the stream failed, the answer was malformed, oversized (above
// kMaxMessageSize) or of another type, or none came in time.
Task<Result<Message>> exchangeRequest(RequestExchange exchange, PeerId peer, Message request);

}  // namespace p2p::kad
