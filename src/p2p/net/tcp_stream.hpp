// Stream over a connected TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "p2p/net/stream.hpp"

namespace p2p {

// Gives a connected socket the Stream interface; the stream takes the socket by value and holds it
// as a member, so a reference from socket() must not outlive the stream.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  Task<Status> write(ByteView data) override;
  Task<Status> closeWrite() override;
  void reset() override;
  Task<bool> waitReadable() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace p2p
