// Our yamux against two JavaScript implementations over a plain loopback
// socket, both directions: yamux-js 0.2.0 (a port of the reference
// implementation) and @chainsafe/libp2p-yamux 7.0.4 (the yamux of current
// js-libp2p). Many streams at once, some far beyond the 256 KiB window, and
// pings. The chainsafe peer is held to more: its echoes end by half-close (a
// FIN not acted on hangs them) and resets both ways must reach the reader as
// errors.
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

struct Implementation {
  std::string name;
  std::string script;
  int streams;
  // yamux-js never acts on a FIN, so its echoes carry their length first
  // (4 bytes, big-endian); the chainsafe peer's streams start with a command
  // byte ('E' echo, 'R' reset it, 'W' written then reset) and echoes end by
  // half-close.
  bool commands;
};

const Implementation kImplementations[] = {
    {"YamuxJs", "yamux_peer.js", 50, false},
    {"Chainsafe", "yamux_chainsafe_peer.mjs", 40, true},
};

// How a stream the peer reset looked to our reader.
enum class ResetSeen { kNotYet, kAsError, kAsEnd };

Bytes lengthPrefixed(const Bytes& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  Bytes out = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// What we write on a stream we open for the echo of `payload`.
Bytes echoRequest(const Implementation& peer, const Bytes& payload) {
  if (!peer.commands) return lengthPrefixed(payload);
  Bytes message = {'E'};
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// Echoes `remaining` bytes, or everything up to the end of the stream.
Task<void> echo(StreamPtr stream, std::optional<std::size_t> remaining) {
  std::vector<std::uint8_t> buffer(32 * 1024);
  while (!remaining || *remaining > 0) {
    const std::size_t most = remaining ? std::min(buffer.size(), *remaining) : buffer.size();
    auto n = co_await stream->readSome(std::span(buffer).first(most));
    if (!n || (*n == 0 && remaining)) co_return stream->reset();
    if (*n == 0) break;
    auto sent = co_await stream->write(ByteView(buffer).first(*n));
    if (!sent) co_return stream->reset();
    if (remaining) *remaining -= *n;
  }
  (void)co_await stream->closeWrite();
}

// Our side of a stream the peer opened.
Task<void> serveStream(const Implementation& peer, StreamPtr stream, ResetSeen& seen) {
  if (!peer.commands) {
    std::array<std::uint8_t, 4> header{};
    auto got = co_await readExact(*stream, header);
    if (!got) co_return stream->reset();
    const std::size_t announced = static_cast<std::size_t>(header[0]) << 24 |
                                  static_cast<std::size_t>(header[1]) << 16 |
                                  static_cast<std::size_t>(header[2]) << 8 | header[3];
    co_await echo(stream, announced);
    co_return;
  }
  std::array<std::uint8_t, 1> command{};
  auto got = co_await readExact(*stream, command);
  if (!got) co_return stream->reset();
  if (command[0] == 'E') {
    co_await echo(stream, std::nullopt);
    co_return;
  }
  if (command[0] != 'W') co_return stream->reset();  // 'R' or unknown
  std::vector<std::uint8_t> buffer(32 * 1024);
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n || *n == 0) {
      seen = n ? ResetSeen::kAsEnd : ResetSeen::kAsError;
      co_return;
    }
  }
}

Task<void> serveSession(const Implementation& peer, asio::ip::tcp::acceptor& acceptor,
                        std::shared_ptr<YamuxSession>& session, ResetSeen& seen) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto executor = co_await asio::this_coro::executor;
  session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                MuxerRole::kResponder);
  while (true) {
    auto stream = co_await session->acceptStream();
    if (!stream) co_return;
    asio::co_spawn(executor, serveStream(peer, *stream, seen), asio::detached);
  }
}

class YamuxJsInterop : public ::testing::TestWithParam<Implementation> {};

TEST_P(YamuxJsInterop, JsDialerOpensManyStreamsToUs) {
  const Implementation& impl = GetParam();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<YamuxSession> session;
  ResetSeen seen = ResetSeen::kNotYet;
  asio::co_spawn(io, serveSession(impl, acceptor, session, seen), asio::detached);
  // The stack runs on its own single thread; this one only reads the peer.
  std::thread stack([&] { io.run(); });

  std::string error;
  auto peer = interop::NodePeer::start(impl.script,
                                       {"dial", std::to_string(acceptor.local_endpoint().port()),
                                        std::to_string(impl.streams), std::to_string(kBig)},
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
  EXPECT_TRUE(said("DONE " + std::to_string(impl.streams) + " 0")) << transcript;
  EXPECT_TRUE(said("PING ok")) << transcript;
  if (impl.commands) {
    EXPECT_TRUE(said("RESET_SEEN")) << "our reset did not reach the script as one\n" << transcript;
    EXPECT_EQ(ours, ResetSeen::kAsError);
  }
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

Task<void> echoExchange(const Implementation& peer, std::shared_ptr<YamuxSession> session,
                        int index, Tally& tally, AsyncSignal& changed) {
  const Bytes payload = payloads::payloadPattern(index, payloadSize(index));
  std::string error;
  auto stream = co_await session->openStream();
  if (!stream) {
    error = stream.message();
  } else {
    asio::co_spawn(co_await asio::this_coro::executor,
                   sendAndClose(*stream, echoRequest(peer, payload)), asio::detached);
    // The peer half-closes after echoing, so the echo ends with the stream.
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

Task<Status> dialScript(const Implementation& peer, std::uint16_t port, DialOutcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("connect: " + ec.message());
  auto session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                     MuxerRole::kInitiator);
  AsyncSignal changed(executor);
  for (int i = 0; i < peer.streams; ++i) {
    asio::co_spawn(executor, echoExchange(peer, session, i, outcome.tally, changed),
                   asio::detached);
  }
  while (outcome.tally.done < peer.streams) co_await changed.wait();

  if (peer.commands) {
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
  }

  auto rtt = co_await session->ping(5s);
  if (!rtt) outcome.pingError = rtt.message();
  co_await pause(200ms);  // let the reset and the last frames leave
  session->close();
  co_return Status{};
}

TEST_P(YamuxJsInterop, WeOpenManyStreamsToAJsListener) {
  const Implementation& impl = GetParam();
  std::string error;
  auto peer = interop::NodePeer::start(impl.script, {"listen"}, error);
  ASSERT_NE(peer, nullptr) << error;
  auto port = peer->expect("LISTENING", 60s);
  ASSERT_TRUE(port.has_value()) << peer->transcript();

  asio::io_context io;
  DialOutcome outcome;
  auto result = testing::runTask(
      io, dialScript(impl, static_cast<std::uint16_t>(std::stoi(*port)), outcome), 120s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->message();
  EXPECT_EQ(outcome.tally.good, impl.streams) << outcome.tally.firstError;
  EXPECT_EQ(outcome.pingError, "");

  // Every echo was half-closed by the script, then the two reset streams.
  int echoed = 0;
  bool resetSent = false;
  std::optional<bool> resetSeen;
  const auto allSaid = [&] {
    return echoed == impl.streams && (!impl.commands || (resetSent && resetSeen));
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!allSaid() && std::chrono::steady_clock::now() < deadline) {
    auto line = peer->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    if (line->rfind("ECHOED ", 0) == 0) ++echoed;
    if (*line == "RESET_SENT") resetSent = true;
    if (*line == "RESET_SEEN") resetSeen = true;
    if (*line == "RESET_MISSED") resetSeen = false;
    EXPECT_NE(line->rfind("ERROR", 0), 0u) << *line;
  }
  EXPECT_EQ(echoed, impl.streams) << peer->transcript();
  if (impl.commands) {
    EXPECT_TRUE(outcome.askedResetFailedRead) << "a reset stream read as a clean end";
    EXPECT_TRUE(resetSent) << peer->transcript();
    EXPECT_EQ(resetSeen, std::optional<bool>(true))
        << "script saw our reset as: " << peer->transcript();
  }
  testing::runFor(io, 50ms);
}

INSTANTIATE_TEST_SUITE_P(Implementations, YamuxJsInterop, ::testing::ValuesIn(kImplementations),
                         [](const auto& tested) { return tested.param.name; });

}  // namespace
}  // namespace p2p::yamux
