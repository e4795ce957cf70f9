// One secured, multiplexed connection to a peer, as the host keeps it.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/muxer/muxed_connection.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p {

enum class Direction { kInbound, kOutbound };

struct ConnectionInfo {
  std::uint64_t id = 0;  // unique within the host
  PeerId remotePeer;
  PublicKey remoteKey;
  Multiaddr localAddr;   // empty when the transport does not tell
  Multiaddr remoteAddr;  // the peer's end as we see it (identify's observed address)
  Direction direction = Direction::kOutbound;
  std::string muxer;     // protocol ID
  bool relayed = false;  // over another peer's connection (a relay)
};

struct Connection {
  Connection(const boost::asio::any_io_executor& executor, ConnectionInfo connectionInfo,
             MuxedConnectionPtr muxedConnection)
      : info(std::move(connectionInfo)), muxed(std::move(muxedConnection)), setupEnded(executor) {}

  ConnectionInfo info;
  MuxedConnectionPtr muxed;
  bool setupDone = false;  // the host's setup (identify) ended, either way, or the connection did
  AsyncSignal setupEnded;
  bool closed = false;
  bool endedByError = false;  // closed other than cleanly (reset, timeout, protocol error)
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace p2p
