// Stream over an established WebSocket connection. NextLayer is a TCP socket
// or TLS over one; the Beast WebSocket stream parses and checks the frames.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "p2p/net/socket_error.hpp"
#include "p2p/net/stream.hpp"
#include "p2p/net/traffic_counters.hpp"
#include "p2p/websocket/websocket_handshake.hpp"

namespace p2p::websocket_detail {

template <typename NextLayer>
using Socket = boost::beast::websocket::stream<NextLayer>;

// Options every connection gets before its handshake: binary messages sent
// whole (one frame each), a bounded incoming message size, no compression.
template <typename NextLayer>
void configureSocket(Socket<NextLayer>& socket) {
  socket.binary(true);
  socket.auto_fragment(false);
  socket.read_message_max(kMaxWebSocketMessageBytes);
}

// After the handshake: only the closing handshake has a time limit; idle
// connections are the muxer's business.
template <typename NextLayer>
void setOpenTimeouts(Socket<NextLayer>& socket) {
  boost::beast::websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kWebSocketCloseTimeout;
  limits.idle_timeout = boost::beast::websocket::stream_base::none();
  limits.keep_alive_pings = false;
  socket.set_option(limits);
}

// Closes the TCP connection under the socket; pending operations fail.
template <typename NextLayer>
void closeLowestLayer(Socket<NextLayer>& socket) {
  auto& tcp = boost::beast::get_lowest_layer(socket);
  boost::system::error_code ignored;
  if (tcp.is_open()) {
    tcp.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    tcp.close(ignored);
  }
}

template <typename NextLayer>
class WebSocketStream final : public Stream,
                              public std::enable_shared_from_this<WebSocketStream<NextLayer>> {
 public:
  // `keepAlive` owns whatever the socket relies on (the TLS context).
  WebSocketStream(std::shared_ptr<Socket<NextLayer>> socket, std::shared_ptr<void> keepAlive)
      : keepAlive_(std::move(keepAlive)), socket_(std::move(socket)) {
    setOpenTimeouts(*socket_);
  }
  ~WebSocketStream() override { closeLowestLayer(*socket_); }

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    auto self = this->shared_from_this();  // the owner may drop its pointer mid-read
    if (reset_) co_return makeError(ErrorKind::kReset, "websocket connection reset");
    if (ended_) co_return std::size_t{0};
    if (failure_) co_return *failure_;
    if (buffer.empty()) co_return makeError("websocket read into an empty buffer");
    if (reading_) co_return makeError("websocket read already in progress");
    reading_ = true;
    auto result = co_await readNonEmpty(buffer);
    reading_ = false;
    co_return result;
  }

  Task<Status> write(ByteView data) override {
    auto self = this->shared_from_this();
    if (reset_) co_return makeError(ErrorKind::kReset, "websocket connection reset");
    if (writeClosed_) co_return makeError(ErrorKind::kClosed, "websocket write side closed");
    if (writing_) co_return makeError("websocket write already in progress");
    if (data.empty()) co_return Status{};  // an empty message would carry nothing
    writing_ = true;
    boost::system::error_code ec;
    const std::size_t sent =
        co_await socket_->async_write(boost::asio::buffer(data.data(), data.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    countSent(sent);
    writing_ = false;
    if (reset_) co_return makeError(ErrorKind::kReset, "websocket connection reset");
    if (ec) co_return socketError(ec, "websocket write failed: ");
    co_return Status{};
  }

  Task<Status> closeWrite() override {
    if (reset_) co_return makeError(ErrorKind::kReset, "websocket connection reset");
    writeClosed_ = true;
    co_return Status{};
  }

  void reset() override {
    reset_ = true;
    closeLowestLayer(*socket_);
  }

 private:
  // Control frames and empty data frames complete a Beast read with no bytes;
  // those are not the end of the stream, so read on.
  Task<Result<std::size_t>> readNonEmpty(std::span<std::uint8_t> buffer) {
    while (true) {
      boost::system::error_code ec;
      std::size_t n = co_await socket_->async_read_some(
          boost::asio::buffer(buffer.data(), buffer.size()),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      countReceived(n);
      if (reset_) co_return makeError(ErrorKind::kReset, "websocket connection reset");
      // A closing handshake, or the TCP connection ending without one, is the
      // end of the byte stream (libp2p peers close either way), unless it cuts
      // a message short.
      if (ec == boost::asio::error::eof && !socket_->is_message_done()) {
        failure_ = makeError(ErrorKind::kClosed, "websocket connection ended inside a message");
      } else if (ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof) {
        ended_ = true;
      } else if (ec == boost::beast::websocket::error::message_too_big) {
        failure_ = makeError(ErrorKind::kLimit, "websocket read failed: " + ec.message());
      } else if (ec) {
        failure_ = socketError(ec, "websocket read failed: ");
      }
      // Bytes that came with an error are delivered first; the next read
      // reports the end or the failure.
      if (n > 0) co_return n;
      if (ended_) co_return std::size_t{0};
      if (failure_) co_return *failure_;
    }
  }

  std::shared_ptr<void> keepAlive_;
  std::shared_ptr<Socket<NextLayer>> socket_;
  bool reading_ = false;
  bool writing_ = false;
  bool writeClosed_ = false;
  bool ended_ = false;
  bool reset_ = false;
  std::optional<Error> failure_;  // the read error, repeated to later reads
};

}  // namespace p2p::websocket_detail
