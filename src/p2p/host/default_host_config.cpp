/*
 * Fills the three lists that HostConfig leaves empty; their order is the order of preference, so
 * TCP precedes WebSocket and yamux precedes mplex.
 */
#include "p2p/host/default_host_config.hpp"

#include "p2p/mplex/mplex_session.hpp"
#include "p2p/secio/handshake.hpp"
#include "p2p/transport/tcp_transport.hpp"
#include "p2p/transport/websocket_transport.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p {

HostConfig defaultHostConfig() {
  HostConfig config;
  config.transports = {tcpTransport(), webSocketTransport()};
  config.security = {secio::security()};
  config.muxers = {yamux::muxer(), mplex::muxer()};
  return config;
}

}  // namespace p2p
