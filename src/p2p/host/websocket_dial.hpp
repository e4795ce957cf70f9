// WebSocket dialling for the transport: a /ws address over the WebSocket
// client stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "p2p/host/deadline.hpp"
#include "p2p/host/transport.hpp"

namespace p2p {

Task<Result<RawConnection>> dialWebSocketTarget(boost::asio::any_io_executor executor,
                                                DialTarget target, Multiaddr address,
                                                std::shared_ptr<CancelSlot> cancel);

}  // namespace p2p
