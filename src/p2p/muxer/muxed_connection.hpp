// A connection carrying many byte streams (yamux, mplex). Its streams are
// ordinary p2p::Stream objects, so security and protocol negotiation stack on
// them like on a socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "p2p/net/stream.hpp"

namespace p2p {

class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;

  // A new outbound stream. Fails once the connection is closed or the peer
  // said it takes no more streams.
  virtual Task<Result<StreamPtr>> openStream() = 0;
  // The next stream the peer opened; fails once the connection is closed.
  virtual Task<Result<StreamPtr>> acceptStream() = 0;
  // Tells the peer goodbye, resets every stream and closes the connection.
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  // Why the connection ended ("" while it is open or after a plain close).
  virtual std::string closeReason() const = 0;
  // What kind of end that was: kClosed for a plain close by either side.
  virtual ErrorKind closeKind() const = 0;
};

using MuxedConnectionPtr = std::shared_ptr<MuxedConnection>;

// Which end of the underlying connection we are: the dialer initiates.
enum class MuxerRole { kInitiator, kResponder };

// A multiplexer as protocol negotiation offers it.
struct Muxer {
  std::string protocolId;
  std::function<MuxedConnectionPtr(const boost::asio::any_io_executor&, StreamPtr, MuxerRole)>
      create;
};

}  // namespace p2p
