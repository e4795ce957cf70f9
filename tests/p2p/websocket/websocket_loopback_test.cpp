// Dialer against servers on 127.0.0.1: ours and a raw Beast one.
#include <gtest/gtest.h>

#include <boost/beast/websocket/rfc6455.hpp>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "run_task.hpp"

namespace p2p::testing {
namespace {

// Exercises the dialer over real TCP within one process and one io_context, so both ends advance
// only while runTask or poll runs `io`. connectPair joins it to our own accepting side for the
// tests of stream behaviour; tests that need the upgrade request or the bare socket use acceptRaw
// instead. Results come nested: an optional for finished in time, then a Result for success, with
// a shared_ptr around both for spawned tasks.
class WebSocketLoopbackTest : public ::testing::Test {
 protected:
  Task<Result<StreamPtr>> dial(std::string path = "/") {
    return dialWebSocket(io.get_executor(), "127.0.0.1", listener.port(), std::move(path));
  }

  // Dials our own accepting side; both ends, or a test failure.
  std::pair<StreamPtr, StreamPtr> connectPair() {
    // The accept has to be pending in the background, because the dial below completes only once
    // the server has answered its upgrade.
    auto server = spawnTask(io, listener.acceptStream());
    auto client = runTask(io, dial());
    // runTask returns as soon as the dial is done, and the accepting coroutine may need a few more
    // steps to store its result.
    runTask(io, untilDone(server));
    if (!client || !*client || !server->has_value() || !**server) {
      ADD_FAILURE() << "connecting failed: " << (client ? client->message() : "timeout") << " / "
                    << (server->has_value() ? (*server)->message() : "no server result");
      return {};
    }
    return {**client, ***server};
  }

  // `io` comes before the listener because the listener is built on it, and members are destroyed
  // in reverse order.
  asio::io_context io;
  LoopbackListener listener{io};
};

TEST_F(WebSocketLoopbackTest, EchoesSmallAndMultiMegabyteWrites) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  // The echo coroutine holds its own StreamPtr and serves all rounds of the loop, moving on
  // whenever a runTask call runs `io`.
  spawnDetached(io, echoUntilEnd(server));

  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{6} << 20}) {
    SCOPED_TRACE(size);
    const Bytes data = patternBytes(size, static_cast<std::uint32_t>(size));
    // Write and read at once: the echo would stall on full socket buffers.
    auto written = spawnTask(io, client->write(data));
    // The end of the stream never comes here, so the read must stop by count; losing even one byte
    // would run into the time limit.
    auto echoed = runTask(io, readUpTo(*client, size));
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->message() : "");
    EXPECT_TRUE(**echoed == data);
    ASSERT_TRUE(written->has_value() && **written);
  }
}

TEST_F(WebSocketLoopbackTest, ManyWritesArriveAsOneByteStream) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  const Bytes data = patternBytes(100000);
  // The coroutine receives its inputs as parameters, which live in its frame. `bytes` is a
  // reference, so `data` has to outlive the run.
  auto sent = runTask(io, [](StreamPtr stream, const Bytes& bytes) -> Task<Status> {
    for (std::size_t at = 0; at < bytes.size(); at += 777) {
      // 100000 bytes make 129 writes: 128 of 777 bytes (99456) and a last one of 544.
      std::size_t size = std::min<std::size_t>(777, bytes.size() - at);
      auto written = co_await stream->write(ByteView(bytes).subspan(at, size));
      if (!written) co_return written;
    }
    co_return co_await stream->write({});  // an empty write sends nothing
  }(client, data));
  ASSERT_TRUE(sent && *sent);
  // The reader asks for the total only, so the borders between the 129 writes must not show in the
  // data.
  auto received = runTask(io, readUpTo(*server, data.size()));
  ASSERT_TRUE(received && *received);
  EXPECT_TRUE(**received == data);
}

TEST_F(WebSocketLoopbackTest, ResetFailsPendingAndLaterOperationsAndEndsThePeer) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  auto pendingRead = spawnTask(io, readUpTo(*client, 1));
  io.poll();
  client->reset();
  auto finished = runTask(io, untilDone(pendingRead));
  ASSERT_TRUE(finished);
  // This must be an error: had the reset looked like a normal end, readUpTo would have returned
  // empty bytes successfully.
  EXPECT_FALSE(**pendingRead);

  auto write = runTask(io, client->write(toBytes("late")));
  ASSERT_TRUE(write);
  EXPECT_FALSE(*write);
  auto read = runTask(io, readUpTo(*client, 1));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);

  auto serverSide = runTask(io, readUpTo(*server, 1));
  ASSERT_TRUE(serverSide);
  // The peer may see either an error or an end without data; the test leaves open which, but no
  // bytes may appear and the read may not hang.
  EXPECT_TRUE(!*serverSide || (*serverSide)->empty()) << "the peer must see the end";
}

TEST_F(WebSocketLoopbackTest, CloseWriteStopsOurWritesWhileReadingGoesOn) {
  auto [client, server] = connectPair();
  ASSERT_TRUE(client && server);
  // Closes one direction only: our later write must fail, while data from the server still
  // arrives.
  auto closed = runTask(io, client->closeWrite());
  ASSERT_TRUE(closed && *closed);
  auto write = runTask(io, client->write(toBytes("more")));
  ASSERT_TRUE(write);
  EXPECT_FALSE(*write);

  auto serverWrite = runTask(io, server->write(toBytes("still here")));
  ASSERT_TRUE(serverWrite && *serverWrite);
  // "still here" is exactly 10 bytes, so the read finishes by count and needs no end of stream.
  auto read = runTask(io, readUpTo(*client, 10));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(toString(**read), "still here");
}

// The peer ending the connection, with and without the closing handshake, is
// the end of the byte stream after whatever it sent before.
TEST_F(WebSocketLoopbackTest, PeerCloseIsEndOfStreamAfterItsData) {
  for (bool closingHandshake : {true, false}) {
    SCOPED_TRACE(closingHandshake ? "close frame" : "TCP close only");
    // Each round gets its own listener, so no connection from the previous round can be accepted.
    LoopbackListener oneShot(io);
    auto server = spawnTask(io, acceptRaw(oneShot));
    auto client = runTask(io, dialWebSocket(io.get_executor(), "127.0.0.1", oneShot.port()));
    ASSERT_TRUE(client && *client) << (client ? client->message() : "");
    auto closedByPeer = runTask(io, [](auto pending, bool handshake) -> Task<Status> {
      // The dial can finish before acceptRaw has stored its connection.
      co_await untilDone(pending);
      if (!**pending) co_return (*pending)->error();
      auto connection = ***pending;
      boost::system::error_code ec;
      // The temporary string lives until the co_await completes, so the buffer stays valid during
      // the write.
      co_await connection->socket.async_write(asio::buffer(std::string("bye")),
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return makeError(ec.message());
      // The closing handshake is started but not awaited: the client answers only when it reads,
      // and it starts reading only after this coroutine has returned.
      if (handshake) {
        // Answered by the dialer's next read; completes when its close frame is in.
        asio::co_spawn(
            connection->socket.get_executor(),
            [](auto held) -> Task<void> {
              boost::system::error_code ignored;
              // `held` keeps the connection alive until the close finishes, even if the test has
              // dropped its own reference.
              co_await held->socket.async_close(beast::websocket::close_code::normal,
                                                asio::redirect_error(asio::use_awaitable, ignored));
            }(connection),
            asio::detached);
      } else {
        // Closing the TCP socket below the WebSocket layer sends no close frame.
        connection->socket.next_layer().close(ec);
      }
      co_return Status{};
    }(server, closingHandshake));
    ASSERT_TRUE(closedByPeer && *closedByPeer) << (closedByPeer ? closedByPeer->message() : "");

    StreamPtr stream = **client;
    // 100 is more than the 3 bytes sent, so success means that the end was reached after "bye".
    auto read = runTask(io, readUpTo(*stream, 100));
    ASSERT_TRUE(read && *read) << (read ? read->message() : "");
    EXPECT_EQ(toString(**read), "bye");
    Bytes buffer(8);
    auto again = runTask(io, stream->readSome(buffer));
    ASSERT_TRUE(again && *again) << "the end is repeated, not an error";
    EXPECT_EQ(**again, 0U);
  }
}

TEST_F(WebSocketLoopbackTest, SendsHostHeaderAndPathOfTheAddress) {
  struct Case {
    std::string host;
    std::string path;
    std::string expectedTarget;
  };
  const std::string port = std::to_string(listener.port());
  // The header must carry the name as given, "localhost" and not its address, the query must stay
  // in the target, and an empty path must become "/".
  for (const Case& c : std::vector<Case>{{"127.0.0.1", "/", "/"},
                                         {"localhost", "/a/b?c=d", "/a/b?c=d"},
                                         {"127.0.0.1", "", "/"}}) {
    SCOPED_TRACE(c.host + " " + c.path);
    auto server = spawnTask(io, acceptRaw(listener));
    auto client = runTask(io, dialWebSocket(io.get_executor(), c.host, listener.port(), c.path));
    ASSERT_TRUE(client && *client) << (client ? client->message() : "");
    ASSERT_TRUE(server->has_value() && **server);
    // The request belongs to the connection that `server` shares, so the reference holds until the
    // end of the round.
    const auto& request = (***server)->request;
    EXPECT_EQ(std::string(request[beast::http::field::host]), c.host + ":" + port);
    EXPECT_EQ(std::string(request.target()), c.expectedTarget);
  }
}

// The port is left out only when it is the default of the scheme chosen by the last argument: 80
// for false, 443 for true. So 443 with false stays. An IPv6 address needs brackets because its own
// colons would run into the port.
TEST(WebSocketHostHeader, BracketsIpv6AndOmitsTheDefaultPort) {
  EXPECT_EQ(webSocketHostHeader("example.com", 80, false), "example.com");
  EXPECT_EQ(webSocketHostHeader("example.com", 443, true), "example.com");
  EXPECT_EQ(webSocketHostHeader("example.com", 443, false), "example.com:443");
  EXPECT_EQ(webSocketHostHeader("example.com", 80, true), "example.com:80");
  EXPECT_EQ(webSocketHostHeader("::1", 4001, false), "[::1]:4001");
  EXPECT_EQ(webSocketHostHeader("1.2.3.4", 4001, false), "1.2.3.4:4001");
}

TEST_F(WebSocketLoopbackTest, RefusesBadArgumentsAndUnreachablePorts) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string path;
    std::string error;
  };
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closedPort = LoopbackListener(io).port();
  // A line break in the host would start another header line, and a space in the path would split
  // the request line, so the dialer has to refuse both. Only the last row gets as far as
  // connecting.
  for (const Case& c : std::vector<Case>{
           {"", listener.port(), "/", "invalid host name"},
           {"127.0.0.1\r\nX: y", listener.port(), "/", "invalid host name"},
           {"127.0.0.1", listener.port(), "no-slash", "invalid path"},
           {"127.0.0.1", listener.port(), "/a b", "invalid path"},
           {"127.0.0.1", closedPort, "/", "connecting failed"},
       }) {
    SCOPED_TRACE(c.host + " " + c.path);
    auto result = runTask(io, dialWebSocket(io.get_executor(), c.host, c.port, c.path));
    // A refusal is still a finished dial: the optional holds a value, and the Result inside it
    // holds the error.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_NE(result->message().find(c.error), std::string::npos) << result->message();
  }
}

}  // namespace
}  // namespace p2p::testing
