// Our yamux against yamux-js 0.2.0 (a port of the reference implementation)
// over a plain loopback socket, both directions: many streams at once, some
// far beyond the 256 KiB window, and pings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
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

constexpr int kYamuxJsStreams = 50;
Bytes lengthPrefixed(const Bytes& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  Bytes out = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Our side of one exchange when the peer dials: echo N announced bytes.
Task<void> echoAnnounced(StreamPtr stream) {
  std::array<std::uint8_t, 4> header{};
  auto got = co_await readExact(*stream, header);
  if (!got) co_return stream->reset();
  std::size_t remaining = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                          std::size_t{header[2]} << 8 | header[3];
  std::vector<std::uint8_t> buffer(32 * 1024);
  while (remaining > 0) {
    auto n = co_await stream->readSome(std::span(buffer).first(std::min(buffer.size(), remaining)));
    if (!n || *n == 0) co_return stream->reset();
    auto sent = co_await stream->write(ByteView(buffer).first(*n));
    if (!sent) co_return;
    remaining -= *n;
  }
  (void)co_await stream->closeWrite();
}

Task<void> serveOne(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<YamuxSession>& session) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto executor = co_await asio::this_coro::executor;
  session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                MuxerRole::kResponder);
  while (true) {
    auto stream = co_await session->acceptStream();
    if (!stream) co_return;
    asio::co_spawn(executor, echoAnnounced(*stream), asio::detached);
  }
}

TEST(YamuxJsInterop, JsDialerOpensManyStreamsToUs) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<YamuxSession> session;
  asio::co_spawn(io, serveOne(acceptor, session), asio::detached);
  // The stack runs on its own single thread; this one only reads the peer.
  std::thread stack([&] { io.run(); });

  std::string error;
  auto peer = interop::NodePeer::start("yamux_peer.js",
                                       {"dial", std::to_string(acceptor.local_endpoint().port()),
                                        std::to_string(kYamuxJsStreams), std::to_string(kBig)},
                                       error);
  if (peer) {
    auto done = peer->waitFor("DONE ", 120s);
    auto ping = peer->waitFor("PING ", 10s);
    EXPECT_TRUE(done.has_value()) << peer->transcript();
    if (done) {
      EXPECT_EQ(*done, std::to_string(kYamuxJsStreams) + " 0") << peer->transcript();
    }
    EXPECT_EQ(ping.value_or("none"), "ok") << peer->transcript();
    EXPECT_EQ(peer->waitExit(10s).value_or(-1), 0);
  }
  asio::post(io, [&] {
    if (session) session->close();
    acceptor.close();
    guard.reset();
  });
  stack.join();
  ASSERT_NE(peer, nullptr) << error;
}

struct ClientTally {
  int good = 0;
  int done = 0;
  std::string firstError;
};

Task<void> sendAnnounced(StreamPtr stream, Bytes payload) {
  const Bytes message = lengthPrefixed(payload);
  auto sent = co_await stream->write(message);
  if (sent) (void)co_await stream->closeWrite();
}

Task<void> exchange(std::shared_ptr<YamuxSession> session, int index, ClientTally& tally,
                    AsyncSignal& changed) {
  const Bytes payload = payloads::payloadPattern(index, payloadSize(index));
  std::string error;
  auto stream = co_await session->openStream();
  if (!stream) {
    error = stream.message();
  } else {
    asio::co_spawn(co_await asio::this_coro::executor, sendAnnounced(*stream, payload),
                   asio::detached);
    // The peer half-closes after echoing, so the echo ends with the stream.
    auto echoed = co_await testing::readAll(*stream);
    if (!echoed) {
      error = echoed.message();
    } else if (*echoed != payload) {
      error = "stream " + std::to_string(index) + ": echo differs";
    }
  }
  ++tally.done;
  if (error.empty()) ++tally.good;
  if (!error.empty() && tally.firstError.empty()) tally.firstError = error;
  changed.notifyAll();
}

Task<Status> dialJs(std::uint16_t port, ClientTally& tally) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("connect: " + ec.message());
  auto session = YamuxSession::start(executor, std::make_shared<TcpStream>(std::move(socket)),
                                     MuxerRole::kInitiator);
  AsyncSignal changed(executor);
  for (int i = 0; i < kYamuxJsStreams; ++i) {
    asio::co_spawn(executor, exchange(session, i, tally, changed), asio::detached);
  }
  while (tally.done < kYamuxJsStreams) co_await changed.wait();
  auto rtt = co_await session->ping(5s);
  session->close();
  if (!rtt) co_return makeError("ping: " + rtt.message());
  co_return Status{};
}

TEST(YamuxJsInterop, WeOpenManyStreamsToAJsListener) {
  std::string error;
  auto peer = interop::NodePeer::start("yamux_peer.js", {"listen"}, error);
  ASSERT_NE(peer, nullptr) << error;
  auto port = peer->waitFor("LISTENING ", 60s);
  ASSERT_TRUE(port.has_value()) << peer->transcript();

  asio::io_context io;
  ClientTally tally;
  auto result =
      testing::runTask(io, dialJs(static_cast<std::uint16_t>(std::stoi(*port)), tally), 120s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->message();
  EXPECT_EQ(tally.good, kYamuxJsStreams) << tally.firstError;
  auto echoed = peer->waitFor("STREAMS " + std::to_string(kYamuxJsStreams), 10s);
  EXPECT_TRUE(echoed.has_value()) << peer->transcript();
  testing::runFor(io, 50ms);
}

}  // namespace
}  // namespace p2p::yamux
