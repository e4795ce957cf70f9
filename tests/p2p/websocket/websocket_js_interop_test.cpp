// Against the real libp2p-websockets 0.14.0 listener (it-ws over the `ws`
// package) in node: see tests/interop/js/ws_echo_peer.js.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/node_peer.hpp"
#include "loopback_server.hpp"
#include "run_task.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;

// Runs our dialer against a node peer process whose mode decides how it behaves. startAndDial
// starts the peer, takes the port from its LISTENING line and dials it; the test then drives the
// stream on `io` and compares what the peer reports on its own lines through next(). Tests are
// skipped where node is not found.
class WebSocketJsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  }

  // Starts the peer in `mode` and dials it; null on failure.
  StreamPtr startAndDial(const std::string& mode) {
    std::string error;
    peer = interop::NodePeer::start("ws_echo_peer.js", {mode}, error);
    if (!peer) {
      // The ASSERT macros need a void function, so this helper records the failure and returns
      // null, which the tests check before going on.
      ADD_FAILURE() << error;
      return nullptr;
    }
    auto port = peer->waitFor("LISTENING ", 20s);
    if (!port) {
      ADD_FAILURE() << "no listening line:\n" << peer->transcript();
      return nullptr;
    }
    auto dialed = runTask(io, dialWebSocket(io.get_executor(), "127.0.0.1",
                                            static_cast<std::uint16_t>(std::stoi(*port))));
    if (!dialed || !*dialed) {
      ADD_FAILURE() << (dialed ? dialed->message() : "dial timed out");
      return nullptr;
    }
    // The first star opens the optional (finished in time), the second the Result (dialed without
    // error).
    return **dialed;
  }

  // The rest of the peer's next line starting with `prefix`, or its transcript.
  std::string next(const std::string& prefix) {
    // A missing line returns text that cannot match, so the failed comparison prints the peer's
    // whole output.
    return peer->waitFor(prefix, 10s).value_or("(none) after:\n" + peer->transcript());
  }

  asio::io_context io;
  std::unique_ptr<interop::NodePeer> peer;
};

TEST_F(WebSocketJsInteropTest, EchoesSmallAndMultiMegabyteData) {
  StreamPtr stream = startAndDial("echo");
  ASSERT_TRUE(stream);
  std::size_t total = 0;
  for (std::size_t size : {std::size_t{1}, std::size_t{1500}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    const Bytes data = patternBytes(size, static_cast<std::uint32_t>(size));
    // The write runs in the background while the echo is read; waiting for 5 MiB to be written
    // first could fill the socket buffers in both directions and stall.
    auto written = spawnTask(io, stream->write(data));
    auto echoed = runTask(io, readUpTo(*stream, size), 60s);
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->message() : "");
    EXPECT_TRUE(**echoed == data);
    ASSERT_TRUE(written->has_value() && **written);
    total += size;
  }
  // Our reset is the end of the connection for the JS side.
  stream->reset();
  // The peer must have counted every byte: 1 + 1500 + 5242880 = 5244381.
  EXPECT_EQ(next("END "), std::to_string(total));
}

TEST_F(WebSocketJsInteropTest, EachWriteArrivesAsOneBinaryMessage) {
  StreamPtr stream = startAndDial("sizes");
  ASSERT_TRUE(stream);
  // The sizes cover the three length forms of a frame: up to 125 in seven bits, 300 in 16 bits and
  // 70000 in 64 bits. The final 3 shows that framing still holds after the large one.
  const std::vector<std::size_t> sizes{1, 300, 70000, 3};
  for (std::size_t size : sizes) {
    auto written = runTask(io, stream->write(patternBytes(size)));
    ASSERT_TRUE(written && *written);
  }
  for (std::size_t size : sizes) {
    EXPECT_EQ(next("MESSAGE "), std::to_string(size) + " binary");
  }
}

TEST_F(WebSocketJsInteropTest, PeerClosingIsTheEndOfStreamAfterItsData) {
  StreamPtr stream = startAndDial("bye");
  ASSERT_TRUE(stream);
  // The request for 100 bytes is larger than the answer, so the read can only succeed by reaching
  // the end of the stream.
  auto read = runTask(io, readUpTo(*stream, 100));
  ASSERT_TRUE(read && *read) << (read ? read->message() : "");
  EXPECT_EQ(toString(**read), "bye");
  // 1000: our side answered the closing handshake properly.
  EXPECT_EQ(next("CLOSED "), "1000");
}

TEST_F(WebSocketJsInteropTest, RefusesAMessageAboveTheLimit) {
  StreamPtr stream = startAndDial("big");
  ASSERT_TRUE(stream);
  // One delivered byte would already satisfy this read, so the test also demands that the refusal
  // comes before any part of the message.
  auto read = runTask(io, readUpTo(*stream, 1), 30s);
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_TRUE(read->is(ErrorKind::kLimit)) << read->message();
}

}  // namespace
}  // namespace p2p::testing
