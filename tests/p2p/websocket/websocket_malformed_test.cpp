// Servers that misbehave: refused or garbled upgrades, silence, and frames
// that break the WebSocket rules. The dialer reports an error; nothing crashes
// or hangs.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "run_task.hpp"

namespace p2p::testing {
namespace {

// Answers the upgrade request with `reply` (raw bytes) and then waits.
Task<void> replyRaw(LoopbackListener& listener, std::string reply,
                    std::shared_ptr<tcp::socket> keep) {
  // `listener` is a reference used across a suspension, so the caller must keep it alive while
  // this runs.
  auto socket = co_await listener.acceptTcp();
  if (!socket) co_return;
  *keep = std::move(*socket);
  boost::system::error_code ec;
  std::string request(4096, '\0');
  // The request is read only to wait for it; its content is not looked at.
  co_await keep->async_read_some(asio::buffer(request),
                                 asio::redirect_error(asio::use_awaitable, ec));
  // An empty reply sends nothing, and the socket stays open in `keep`, so the dialer meets silence
  // and not a closed connection.
  if (!reply.empty()) {
    co_await asio::async_write(*keep, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

TEST(WebSocketMalformedUpgrade, FailsWithAClearErrorOrTimesOut) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
  };
  // The garbage row passes its length, 15, because the text starts with a zero byte that would
  // otherwise end it at once.
  const std::vector<Case> cases{
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "upgrade refused with HTTP status 404"},
      {"switching without accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "handshake failed"},
      {"binary garbage", std::string("\x00\xff\x13\x37garbage\r\n\r\n", 15), "handshake failed"},
      {"silence", "", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LoopbackListener listener(io);
    // Held here until the end of the round: if replyRaw owned the socket, it would close on return
    // and "silence" would end in a closed connection instead of a timeout.
    auto keep = std::make_shared<tcp::socket>(io);
    spawnDetached(io, replyRaw(listener, c.reply, keep));
    // The dialer's own limit of 500 ms lies far below the 30 s of runTask, so the timeout comes
    // back as the dialer's error and not as a failed run.
    auto result = runTask(io, dialWebSocket(io.get_executor(), "127.0.0.1", listener.port(), "/",
                                            false, std::chrono::milliseconds(500)));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->message().find(c.error), std::string::npos) << result->message();
  }
}

// Taking ints lets a table mix hex numbers and character literals; each value keeps its low eight
// bits.
Bytes frameBytes(std::initializer_list<int> bytes) {
  Bytes out;
  for (int byte : bytes) out.push_back(static_cast<std::uint8_t>(byte));
  return out;
}

// After a proper upgrade the server writes `wire` and closes the TCP
// connection; the dialer reads what came before the fault, then an error.
TEST(WebSocketMalformedFrames, EndInAReadErrorAfterTheGoodData) {
  struct Case {
    std::string name;
    Bytes wire;
    std::string partial = "";  // bytes of the broken frame still delivered
  };
  // The first byte of a frame holds the final bit (0x80), three reserved bits (0x70) and the
  // opcode; the second holds the mask bit (0x80) and a seven-bit length. Length 0x7E means that a
  // 16-bit length follows, 0x7F a 64-bit one, high byte first. So the message above the limit
  // announces 0x01000001 = 16777217 bytes, one more than 16 MiB; the reserved close code is 0x03E7
  // = 999; and the frame cut short promises 0x1000 = 4096 bytes but brings 2.
  const std::vector<Case> cases{
      {"reserved opcode", frameBytes({0x83, 0x00})},
      {"reserved bit without extension", frameBytes({0xC2, 0x01, 'x'})},
      {"masked frame from the server", frameBytes({0x82, 0x81, 1, 2, 3, 4, 'x'})},
      {"message above the size limit", frameBytes({0x82, 0x7F, 0, 0, 0, 0, 0x01, 0x00, 0, 1})},
      {"length with the top bit set", frameBytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1})},
      {"non-minimal 16-bit length", frameBytes({0x82, 0x7E, 0x00, 0x01, 'x'})},
      {"ping longer than 125 bytes", frameBytes({0x89, 0x7E, 0x00, 0x7E})},
      {"fragmented ping", frameBytes({0x09, 0x00})},
      {"continuation without a start", frameBytes({0x80, 0x01, 'x'})},
      {"new message inside a fragmented one", frameBytes({0x02, 0x01, 'a', 0x82, 0x01, 'b'}), "a"},
      {"close with a one-byte payload", frameBytes({0x88, 0x01, 0x03})},
      {"close with a reserved code", frameBytes({0x88, 0x02, 0x03, 0xE7})},
      {"text that is not UTF-8", frameBytes({0x81, 0x02, 0xC3, 0x28})},
      {"frame cut short", frameBytes({0x82, 0x7E, 0x10, 0x00, 'x', 'y'}), "xy"},
      {"fragmented message cut short", frameBytes({0x02, 0x01, 'x'}), "x"},
  };
  // Payload is handed over as it arrives and not once a message is complete. In the row with a new
  // message inside a fragmented one, "a" comes from a valid first fragment, so the reader gets
  // "oka" before the error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LoopbackListener listener(io);
    auto server = spawnTask(io, acceptRaw(listener));
    auto client = runTask(io, dialWebSocket(io.get_executor(), "127.0.0.1", listener.port()));
    ASSERT_TRUE(client && *client) << (client ? client->message() : "");
    ASSERT_TRUE(runTask(io, untilDone(server)));
    ASSERT_TRUE(**server);
    auto connection = ***server;

    Bytes wire = frameBytes({0x82, 0x02, 'o', 'k'});  // a good message first
    wire.insert(wire.end(), c.wire.begin(), c.wire.end());
    boost::system::error_code ec;
    // Writing to the TCP socket below Beast sends the bytes exactly as listed, without Beast
    // adding a frame of its own.
    asio::write(connection->socket.next_layer(), asio::buffer(wire), ec);
    ASSERT_FALSE(ec);
    // The close makes a dialer that still waits for the rest of a frame see the connection end
    // instead of hanging.
    connection->socket.next_layer().close(ec);

    // Whatever good bytes came before the fault, then an error that sticks.
    StreamPtr stream = **client;
    Bytes received;
    Bytes buffer(64);
    std::optional<Result<std::size_t>> last;
    // The cap of ten keeps a stream that never fails from looping forever. An error, an end or a
    // timeout leaves the loop earlier.
    for (int reads = 0; reads < 10; ++reads) {
      last = runTask(io, stream->readSome(buffer));
      if (!last || !*last || **last == 0) break;
      received.insert(received.end(), buffer.begin(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(**last));
    }
    ASSERT_TRUE(last);
    // A count of zero would be a successful Result, so a normal end of stream also fails here: a
    // broken frame must not pass for a proper close.
    EXPECT_FALSE(*last) << "the stream ended without an error";
    EXPECT_EQ(toString(received), "ok" + c.partial);
    auto again = runTask(io, stream->readSome(buffer));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "the failure must stick";
  }
}

// Random bytes after the upgrade: any outcome but a crash or a hang.
TEST(WebSocketMalformedFrames, RandomBytesNeverCrash) {
  // Fixed seeds make a failure repeatable, and the trace names the seed. Each round has its own
  // io_context, so nothing carries over.
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    asio::io_context io;
    LoopbackListener listener(io);
    auto server = spawnTask(io, acceptRaw(listener));
    auto client = runTask(io, dialWebSocket(io.get_executor(), "127.0.0.1", listener.port()));
    ASSERT_TRUE(client && *client);
    ASSERT_TRUE(runTask(io, untilDone(server)));
    ASSERT_TRUE(**server);
    auto connection = ***server;
    const Bytes wire = patternBytes(4096, seed);
    boost::system::error_code ec;
    asio::write(connection->socket.next_layer(), asio::buffer(wire), ec);
    connection->socket.next_layer().close(ec);
    // The limit of 1 MiB is far above the 4096 bytes sent, so only an end or an error can finish
    // this read.
    auto drained = runTask(io, readUpTo(***client, 1 << 20));
    // Checks only that the read finished in time; the Result inside may be data or an error.
    ASSERT_TRUE(drained);
  }
}

}  // namespace
}  // namespace p2p::testing
