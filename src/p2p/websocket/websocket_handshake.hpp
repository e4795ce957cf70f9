// The WebSocket handshakes (/ws, /wss) under the WebSocket transport: dialling
// a client connection, and accepting one, each giving a plain byte Stream
// (websocket_stream.hpp frames the bytes).
//
// Like every libp2p WebSocket transport, each write goes out as one binary
// message and the reader treats the messages as one byte stream: message
// boundaries carry no meaning. WebSocket has no half-close, so closeWrite only
// stops local writes and sends nothing; the connection ends with reset(), when
// the peer sees the TCP connection close (libp2p peers take that as the end).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/net/deadline.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

// Largest message accepted from a peer. Everything libp2p sends over the
// connection is secured, and secured frames stay below 8 MiB.
inline constexpr std::size_t kMaxWebSocketMessageBytes = 16 * 1024 * 1024;
// Limit for connecting, TLS and the upgrade handshake together.
inline constexpr std::chrono::milliseconds kWebSocketDialTimeout = std::chrono::seconds(30);
// How long the closing handshake may take once the peer started it.
inline constexpr std::chrono::seconds kWebSocketCloseTimeout{10};

// Connects to host:port (a name or an IP literal) and upgrades to WebSocket on
// `path`; `secure` adds TLS verified against the system's trusted roots (the
// OpenSSL default paths, so SSL_CERT_FILE applies) and the host name.
// `cancel` aborts the dial (kCancelled); past `timeout` it fails with kTimeout.
Task<Result<StreamPtr>> dialWebSocket(const boost::asio::any_io_executor& executor,
                                      std::string host, std::uint16_t port, std::string path = "/",
                                      bool secure = false,
                                      std::chrono::milliseconds timeout = kWebSocketDialTimeout,
                                      CancelSlotPtr cancel = nullptr);

// Server side of the upgrade on an accepted plain TCP connection.
Task<Result<StreamPtr>> acceptWebSocket(boost::asio::ip::tcp::socket socket,
                                        std::chrono::milliseconds timeout = kWebSocketDialTimeout);

// The Host header for host:port: IPv6 literals in brackets, the port left out
// when it is the scheme's default.
std::string webSocketHostHeader(const std::string& host, std::uint16_t port, bool secure);

}  // namespace p2p
