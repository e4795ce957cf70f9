/*
 * Adapts a connected TCP socket to the Stream interface, turning Boost.Asio error codes into
 * results and counting the bytes moved in each direction. Reads and writes suspend on the socket,
 * while reset() closes it at once and so makes pending operations fail.
 */
#include "p2p/net/tcp_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/net/socket_error.hpp"
#include "p2p/net/traffic_counters.hpp"

namespace p2p {

namespace asio = boost::asio;

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm so small frames aren't held back; a failure here leaves the socket
  // usable.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() {
  reset();
}

Task<Result<std::size_t>> TcpStream::readSome(std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  countReceived(n);
  // Asio reports the peer's close as an error, but Stream expects 0 bytes.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return socketError(ec);
  co_return n;
}

Task<bool> TcpStream::waitReadable() {
  // An error shows in the read that follows.
  boost::system::error_code ignored;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ignored));
  co_return true;
}

Task<Status> TcpStream::write(ByteView data) {
  boost::system::error_code ec;
  const std::size_t n =
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
  // Counted before the error check, since a failed write may have sent part of the data.
  countSent(n);
  if (ec) co_return socketError(ec);
  co_return Status{};
}

Task<Status> TcpStream::closeWrite() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return socketError(ec);
  co_return Status{};
}

void TcpStream::reset() {
  boost::system::error_code ignored;
  // Makes a repeated reset() harmless, such as the destructor's after an explicit one.
  if (socket_.is_open()) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

}  // namespace p2p
