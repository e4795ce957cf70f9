// A connection carrying many byte streams (yamux, mplex). Its streams are
// ordinary p2p::Stream objects, so security and protocol negotiation stack on
// them like on a socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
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
  bool isClosed() const { return closed_; }
  // Why the connection ended ("" while it is open or after a plain close).
  const std::string& closeReason() const { return closeReason_; }
  // What kind of end that was: kClosed for a plain close by either side.
  ErrorKind closeKind() const { return closeKind_; }

 protected:
  // Marks the connection ended, once: false when it had ended already.
  bool markClosed(const std::string& reason, ErrorKind kind) {
    if (closed_) return false;
    closed_ = true;
    closeReason_ = reason;
    closeKind_ = kind;
    return true;
  }
  // What calls on an ended connection return.
  Error closedError() const {
    return makeError(closeKind_, closeReason_.empty() ? "connection closed" : closeReason_);
  }
  // What a read loop makes of the wait for the next frame (`more`, from
  // BufferedReader::hasMore): nullopt when a frame begins; else why the
  // session ends, the connection failed (kOther) or the peer closed it (kClosed).
  static std::optional<Error> endBeforeFrame(const Result<bool>& more) {
    if (!more) return makeError("connection failed: " + more.message());
    if (!*more) return makeError(ErrorKind::kClosed, "connection closed by peer");
    return std::nullopt;
  }

 private:
  bool closed_ = false;
  std::string closeReason_;
  ErrorKind closeKind_ = ErrorKind::kOther;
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
