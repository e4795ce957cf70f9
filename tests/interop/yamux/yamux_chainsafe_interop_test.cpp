// Our yamux against @chainsafe/libp2p-yamux 7.0.4 (the yamux of current
// js-libp2p) over a plain loopback socket, both directions. Stricter than the
// yamux-js suite: echoes end by half-close (a FIN not acted on hangs them),
// payloads exceed the 256 KiB window both ways, resets must reach the reader
// as errors, and pings are answered. Our receive window grows past the
// initial 256 KiB and the peer fills the larger window.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <thread>

#include "interop/node_peer.hpp"
#include "interop/yamux/yamux_payloads.hpp"
#include "p2p/muxer/loopback.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p::yamux {
namespace {

namespace asio = boost::asio;
using payloads::kBig;
using payloads::payloadSize;
using namespace std::chrono_literals;

constexpr const char* kScript = "yamux_chainsafe_peer.mjs";
constexpr int kChainsafeStreams = 40;
// How a stream the peer reset looked to our reader.
enum class ResetSeen { kNotYet, kAsError, kAsEnd };

// Our side of a stream the script opened: see its first byte.
Task<void> serveStream(StreamPtr stream, ResetSeen& seen) {
  std::array<std::uint8_t, 1> command{};
  auto got = co_await readExact(*stream, command);
  if (!got) co_return stream->reset();
  std::vector<std::uint8_t> buffer(32 * 1024);
  if (command[0] == 'E') {
    // Echo as it comes; half-close once the peer's FIN arrives.
    while (true) {
      auto n = co_await stream->readSome(buffer);
      if (!n) co_return stream->reset();
      if (*n == 0) break;
      auto sent = co_await stream->write(ByteView(buffer).first(*n));
      if (!sent) co_return stream->reset();
    }
    (void)co_await stream->closeWrite();
  } else if (command[0] == 'R') {
    stream->reset();
  } else if (command[0] == 'W') {
    while (true) {
      auto n = co_await stream->readSome(buffer);
      if (!n) {
        seen = ResetSeen::kAsError;
        co_return;
      }
      if (*n == 0) {
        seen = ResetSeen::kAsEnd;
        co_return;
      }
    }
  } else {
    stream->reset();
  }
}

Task<void> serveSession(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<YamuxSession>& session,
                        ResetSeen& seen) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto executor = co_await asio::this_coro::executor;
  session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                MuxerRole::kResponder);
  while (true) {
    auto stream = co_await session->acceptStream();
    if (!stream) co_return;
    asio::co_spawn(executor, serveStream(*stream, seen), asio::detached);
  }
}

TEST(YamuxChainsafeInterop, JsDialerEchoesResetsAndPings) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<YamuxSession> session;
  ResetSeen seen = ResetSeen::kNotYet;
  asio::co_spawn(io, serveSession(acceptor, session, seen), asio::detached);
  std::thread stack([&] { io.run(); });

  std::string error;
  auto peer = interop::NodePeer::start(kScript,
                                       {"dial", std::to_string(acceptor.local_endpoint().port()),
                                        std::to_string(kChainsafeStreams), std::to_string(kBig)},
                                       error);
  std::vector<std::string> lines;
  if (peer) {
    // The script's last word is about the ping, after everything else.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (lines.empty() || lines.back().rfind("PING ", 0) != 0) {
      auto line = peer->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
    }
    EXPECT_EQ(peer->waitExit(10s).value_or(-1), 0) << peer->transcript();
  }
  const auto said = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // The script's reset came before its ping, so our reader has seen it by now.
  std::promise<ResetSeen> outcome;
  asio::post(io, [&] {
    outcome.set_value(seen);
    if (session) session->close();
    acceptor.close();
    guard.reset();
  });
  const ResetSeen ours = outcome.get_future().get();
  stack.join();
  ASSERT_NE(peer, nullptr) << error;
  const std::string transcript = peer->transcript();
  EXPECT_TRUE(said("DONE " + std::to_string(kChainsafeStreams) + " 0")) << transcript;
  EXPECT_TRUE(said("RESET_SEEN")) << "our reset did not reach the script as one\n" << transcript;
  EXPECT_TRUE(said("PING ok")) << transcript;
  EXPECT_EQ(ours, ResetSeen::kAsError);
}

struct Tally {
  int good = 0;
  int done = 0;
  std::string firstError;
};

Task<void> sendAndClose(StreamPtr stream, Bytes message) {
  auto sent = co_await stream->write(message);
  if (sent) (void)co_await stream->closeWrite();
}

Task<void> echoExchange(std::shared_ptr<YamuxSession> session, int index, Tally& tally,
                        AsyncSignal& changed) {
  const Bytes payload = payloads::payloadPattern(index, payloadSize(index));
  Bytes message = {'E'};
  message.insert(message.end(), payload.begin(), payload.end());
  std::string error;
  auto stream = co_await session->openStream();
  if (!stream) {
    error = stream.message();
  } else {
    asio::co_spawn(co_await asio::this_coro::executor, sendAndClose(*stream, message),
                   asio::detached);
    // The echo ends only when the script half-closes after our FIN.
    auto echoed = co_await testing::readAll(*stream);
    if (!echoed) {
      error = "stream " + std::to_string(index) + ": " + echoed.message();
    } else if (*echoed != payload) {
      error = "stream " + std::to_string(index) + ": echo differs";
    }
  }
  ++tally.done;
  if (error.empty()) ++tally.good;
  if (!error.empty() && tally.firstError.empty()) tally.firstError = error;
  changed.notifyAll();
}

struct DialOutcome {
  Tally tally;
  bool askedResetFailedRead = false;
  std::string pingError;
};

Task<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<Status> dialScript(std::uint16_t port, DialOutcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("connect: " + ec.message());
  auto session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                     MuxerRole::kInitiator);
  AsyncSignal changed(executor);
  for (int i = 0; i < kChainsafeStreams; ++i) {
    asio::co_spawn(executor, echoExchange(session, i, outcome.tally, changed), asio::detached);
  }
  while (outcome.tally.done < kChainsafeStreams) co_await changed.wait();

  // The script resets a stream that asks for it: our read must fail.
  auto asked = co_await session->openStream();
  if (!asked) co_return makeError("open: " + asked.message());
  const Bytes askReset = {'R'};
  (void)co_await (*asked)->write(askReset);
  auto read = co_await testing::readAll(*asked);
  outcome.askedResetFailedRead = !read.ok();

  // We reset after writing; the script reports what it saw.
  auto resetting = co_await session->openStream();
  if (!resetting) co_return makeError("open: " + resetting.message());
  const std::string text = "W some bytes before the reset";
  (void)co_await (*resetting)
      ->write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  co_await pause(100ms);
  (*resetting)->reset();

  auto rtt = co_await session->ping(5s);
  if (!rtt) outcome.pingError = rtt.message();
  co_await pause(200ms);  // let the reset and the last frames leave
  session->close();
  co_return Status{};
}

TEST(YamuxChainsafeInterop, WeDialEchoResetAndPing) {
  std::string error;
  auto peer = interop::NodePeer::start(kScript, {"listen"}, error);
  ASSERT_NE(peer, nullptr) << error;
  auto port = peer->expect("LISTENING", 60s);
  ASSERT_TRUE(port.has_value()) << peer->transcript();

  asio::io_context io;
  DialOutcome outcome;
  auto result =
      testing::runTask(io, dialScript(static_cast<std::uint16_t>(std::stoi(*port)), outcome), 120s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->message();
  EXPECT_EQ(outcome.tally.good, kChainsafeStreams) << outcome.tally.firstError;
  EXPECT_TRUE(outcome.askedResetFailedRead) << "a reset stream read as a clean end";
  EXPECT_EQ(outcome.pingError, "");

  // Every echo was half-closed by the script, then the two reset streams.
  int echoed = 0;
  bool resetSent = false;
  std::optional<bool> resetSeen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((echoed < kChainsafeStreams || !resetSent || !resetSeen) &&
         std::chrono::steady_clock::now() < deadline) {
    auto line = peer->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->rfind("ECHOED ", 0) == 0) ++echoed;
    if (*line == "RESET_SENT") resetSent = true;
    if (*line == "RESET_SEEN") resetSeen = true;
    if (*line == "RESET_MISSED") resetSeen = false;
    EXPECT_NE(line->rfind("ERROR", 0), 0u) << *line;
  }
  EXPECT_EQ(echoed, kChainsafeStreams) << peer->transcript();
  EXPECT_TRUE(resetSent) << peer->transcript();
  EXPECT_EQ(resetSeen, std::optional<bool>(true))
      << "script saw our reset as: " << peer->transcript();
  testing::runFor(io, 50ms);
}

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
