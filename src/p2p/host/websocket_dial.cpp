#include "p2p/host/websocket_dial.hpp"

#include "p2p/websocket/websocket_transport.hpp"

namespace p2p {

Task<Result<RawConnection>> dialWebSocketTarget(boost::asio::any_io_executor executor,
                                                DialTarget target, Multiaddr address,
                                                std::shared_ptr<CancelSlot> cancel) {
  // The WebSocket dial cannot be interrupted; it has its own time limit, and
  // a caller that gave up discards what it brings.
  auto stream = co_await dialWebSocket(executor, target.host, target.port, "/", false);
  if (!stream) co_return makeError("cannot dial " + address.toString() + ": " + stream.message());
  if (cancel->cancelled()) {
    (*stream)->reset();
    co_return makeError("dial cancelled");
  }
  RawConnection raw;
  raw.stream = std::move(*stream);
  raw.remoteAddr = std::move(address);
  co_return raw;
}

}  // namespace p2p
