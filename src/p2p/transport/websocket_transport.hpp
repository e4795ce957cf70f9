// WebSocket: dials and listens on /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>/ws
// (listening on IP addresses only), over the WebSocket byte stream.
#pragma once

#include "p2p/transport/transport.hpp"

namespace p2p {

class WebSocketTransport final : public Transport {
 public:
  // `log` hears of a coroutine of a listener that failed unexpectedly.
  explicit WebSocketTransport(boost::asio::any_io_executor executor, LogHook log = {})
      : executor_(std::move(executor)), log_(std::move(log)) {}

  std::string_view name() const override { return "websocket"; }
  bool canDial(const Multiaddr& address) const override;
  bool canListen(const Multiaddr& address) const override;
  Task<Result<RawConnection>> dial(Multiaddr address, CancelSlotPtr cancel) override;
  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override;

 private:
  boost::asio::any_io_executor executor_;
  LogHook log_;
};

TransportFactory webSocketTransport();

}  // namespace p2p
