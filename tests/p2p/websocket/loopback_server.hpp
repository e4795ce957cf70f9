// One-connection WebSocket servers on 127.0.0.1 for the dialer tests: ours
// (acceptWebSocket) and a raw Beast one whose request and wire the test sees.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "p2p/websocket/websocket_handshake.hpp"

namespace p2p::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Loopback servers that accept a TCP connection, upgrade it to a WebSocket and move bytes over it.
// acceptTcp is the shared first step: acceptStream hands its socket to acceptWebSocket, while
// acceptRaw performs the upgrade itself so that the parsed request stays readable. readUpTo and
// echoUntilEnd then drive a Stream through readSome, where a count of zero means the end.
// patternBytes repeats the same bytes for the same seed, so a test can compare what comes back
// with what it sent.
inline Bytes patternBytes(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

class LoopbackListener {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens from
  // construction on, so a client can connect before acceptTcp runs.
  explicit LoopbackListener(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  Task<Result<tcp::socket>> acceptTcp() {
    boost::system::error_code ec;
    // redirect_error stores a failure in `ec` instead of throwing, so it can be returned as a
    // Result.
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return makeError(ec.message());
    co_return std::move(socket);
  }

  // Our own accepting side.
  Task<Result<StreamPtr>> acceptStream() {
    auto socket = co_await acceptTcp();
    if (!socket) co_return socket.error();
    co_return co_await acceptWebSocket(std::move(*socket));
  }

 private:
  tcp::acceptor acceptor_;
};

// A raw Beast server connection: keeps the upgrade request for inspection.
struct RawServerConnection {
  beast::websocket::stream<tcp::socket> socket;
  beast::http::request<beast::http::string_body> request;
};

inline Task<Result<std::shared_ptr<RawServerConnection>>> acceptRaw(LoopbackListener& listener) {
  auto socket = co_await listener.acceptTcp();
  if (!socket) co_return socket.error();
  auto connection = std::make_shared<RawServerConnection>(
      RawServerConnection{beast::websocket::stream<tcp::socket>(std::move(*socket)), {}});
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await beast::http::async_read(connection->socket.next_layer(), buffer, connection->request,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("reading the upgrade request: " + ec.message());
  // The request was already read above, so it is passed in; the overload without it would wait for
  // another one on the socket.
  co_await connection->socket.async_accept(connection->request,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("accepting the upgrade: " + ec.message());
  // Beast sends text messages by default, and those must be valid UTF-8.
  connection->socket.binary(true);
  co_return connection;
}

// Reads from `stream` until `size` bytes came or the stream ended/failed.
inline Task<Result<Bytes>> readUpTo(Stream& stream, std::size_t size) {
  Bytes out;
  Bytes buffer(64 * 1024);
  // The size is checked between reads, so the result can be longer than asked: with size 1, a read
  // of 3 bytes returns all 3. An early end gives fewer bytes, and an error drops those collected.
  while (out.size() < size) {
    auto n = co_await stream.readSome(buffer);
    if (!n) co_return n.error();
    if (*n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Echoes everything back until the stream ends or fails.
inline Task<void> echoUntilEnd(StreamPtr stream) {
  Bytes buffer(64 * 1024);
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n || *n == 0) co_return;
    auto written = co_await stream->write(ByteView(buffer.data(), *n));
    if (!written) co_return;
  }
}

}  // namespace p2p::testing
