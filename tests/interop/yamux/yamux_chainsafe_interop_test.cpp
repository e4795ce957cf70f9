// Our yamux against @chainsafe/libp2p-yamux 7.0.4 (the yamux of current
// js-libp2p): our receive window grows past the initial 256 KiB and the peer
// fills the larger window. (Echoes, resets and pings against it are in
// yamux_js_interop_test.cpp, beside yamux-js.)
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "interop/node_peer.hpp"
#include "interop/yamux/yamux_payloads.hpp"
#include "p2p/muxer/loopback.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p::yamux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kScript = "yamux_chainsafe_peer.mjs";
struct GrowthOutcome {
  std::uint32_t windowBeforePause = 0;
  std::size_t mostHeld = 0;  // unread bytes seen while our reader paused
  bool echoIntact = false;
  std::size_t heldAfter = 1;  // once the burst was read and the session idles
  std::string error;
};

Task<void> writeEcho(StreamPtr stream, Bytes message) {
  auto sent = co_await stream->write(message);
  if (sent) (void)co_await stream->closeWrite();
}

Task<void> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer tick(executor, 5ms);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Reads a large echo fast enough for the window to grow, pauses so the peer
// fills it, then reads the rest.
Task<Status> growWindow(std::uint16_t port, std::size_t size, GrowthOutcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("connect: " + ec.message());
  Config config;
  // Grow at every window update once a round trip is known, however slow the
  // machine: what is tested here is the peer's side of a larger window.
  config.windowGrowthRtts = 1'000'000;
  auto session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                     MuxerRole::kInitiator, config);
  const Bytes payload = payloads::payloadPattern(7, size);
  Bytes message = {'E'};
  message.insert(message.end(), payload.begin(), payload.end());
  auto opened = co_await session->openStream();
  if (!opened) co_return makeError("open: " + opened.message());
  auto stream = std::static_pointer_cast<YamuxStream>(*opened);
  asio::co_spawn(executor, writeEcho(stream, std::move(message)), asio::detached);

  Bytes echoed;
  std::vector<std::uint8_t> buffer(64 * 1024);
  const auto readUpTo = [&](std::size_t target) -> Task<Status> {
    while (echoed.size() < target) {
      auto n = co_await stream->readSome(buffer);
      if (!n) co_return makeError("read: " + n.message());
      if (*n == 0) break;
      echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
    co_return Status{};
  };
  auto first = co_await readUpTo(size / 4);
  if (!first) co_return first;
  outcome.windowBeforePause = stream->receiveWindow();
  co_await waitUntil(
      [&] {
        outcome.mostHeld = std::max(outcome.mostHeld, session->heldReadBytes());
        return outcome.mostHeld > 2 * kInitialWindow;
      },
      30s);
  auto rest = co_await readUpTo(size + 1);
  if (!rest) co_return rest;
  outcome.echoIntact = echoed == payload;
  co_await waitUntil([&] { return session->heldReadBytes() == 0; }, 10s);
  outcome.heldAfter = session->heldReadBytes();
  session->close();
  co_return Status{};
}

TEST(YamuxChainsafeInterop, ReceiveWindowGrowsAndThePeerFillsIt) {
  std::string error;
  auto peer = interop::NodePeer::start(kScript, {"listen"}, error);
  ASSERT_NE(peer, nullptr) << error;
  auto port = peer->expect("LISTENING", 60s);
  ASSERT_TRUE(port.has_value()) << peer->transcript();

  asio::io_context io;
  GrowthOutcome outcome;
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  auto result = testing::runTask(
      io, growWindow(static_cast<std::uint16_t>(std::stoi(*port)), kSize, outcome), 120s);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->message();
  EXPECT_GE(outcome.windowBeforePause, 4 * kInitialWindow);
  EXPECT_GT(outcome.mostHeld, 2 * kInitialWindow) << "the peer kept to the initial window";
  EXPECT_TRUE(outcome.echoIntact);
  EXPECT_EQ(outcome.heldAfter, 0u) << "read buffers kept after the burst";
  auto echoedLine = peer->expect("ECHOED", 10s);
  EXPECT_EQ(echoedLine, std::optional<std::string>(std::to_string(kSize))) << peer->transcript();
  testing::runFor(io, 50ms);
}

}  // namespace
}  // namespace p2p::yamux
