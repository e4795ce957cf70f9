// Our multistream-select and mplex against js-libp2p's (multistream-select
// 1.0.0, libp2p-mplex 0.10.1) over a plain loopback socket, both directions:
// the yamux-first offer falls back to mplex after "na", then many echo
// streams, some over the 1 MiB message size.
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
#include "p2p/mplex/mplex_session.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/muxer/loopback.hpp"
#include "p2p/muxer/muxer_scenarios.hpp"

namespace p2p::mplex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two tests echo kStreams mplex streams across a loopback TCP connection, once with the script
// dialing us and once with us dialing it. In the first, io runs on its own thread while the test
// thread blocks on the child's output, and serveOne hands its session and negotiated protocol back
// through references to the test's locals. Those locals belong to the io thread until it is
// joined. In the second, the child's port is read first, then dialJs does all socket work inside
// runTask.
constexpr int kStreams = 30;
// This is 3145735 bytes, three full MiB plus 7, so the payload does not end on a 1 MiB boundary.
constexpr std::size_t kBig = 3 * 1024 * 1024 + 7;

// Indices 0, 10 and 20 get kBig. The others get 1 to 30000 bytes, never zero: index 4 gives 31676
// % 30000 + 1 = 1677.
std::size_t payloadSize(int index) {
  return index % 10 == 0 ? kBig : static_cast<std::size_t>(index * 7919 % 30000 + 1);
}

// Serves a single connection. The references must outlive the coroutine, which the test ensures by
// joining the io thread before its locals go away.
Task<void> serveOne(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<MplexSession>& session,
                    std::string& selected) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto connection = std::make_shared<TcpStream>(std::move(socket));
  // (no initializer lists in coroutines: g++ 12 cannot keep their arrays)
  std::vector<std::string> supported;
  supported.emplace_back(kProtocolId);
  auto protocol = co_await multistream::negotiate(*connection, supported);
  if (!protocol) {
    // The error text lands in the string the test compares at its end, so a failed negotiation
    // shows its reason there.
    selected = "error: " + protocol.message();
    co_return;
  }
  selected = *protocol;
  // Stored before the echo loop is awaited, so that the test's posted handler can close the
  // session while serveOne is still suspended.
  session = MplexSession::start(co_await asio::this_coro::executor, connection);
  co_await testing::echoService(session);
}

TEST(MplexJsInterop, JsDialerFallsBackToMplexAndOpensManyStreams) {
  asio::io_context io;
  // Keeps io.run() from returning before the shutdown handler below has been posted and run.
  auto guard = asio::make_work_guard(io);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<MplexSession> session;
  std::string selected;
  asio::co_spawn(io, serveOne(acceptor, session, selected), asio::detached);
  // The stack runs on its own single thread; this one only reads the peer.
  std::thread stack([&] { io.run(); });

  std::string error;
  auto peer = interop::NodePeer::start("mplex_peer.js",
                                       {"dial", std::to_string(acceptor.local_endpoint().port()),
                                        std::to_string(kStreams), std::to_string(kBig)},
                                       error);
  // A plain if instead of ASSERT_NE: returning here would destroy a joinable std::thread, which
  // calls std::terminate. The assertion waits until after join().
  if (peer) {
    EXPECT_EQ(peer->waitFor("SELECTED ", 60s).value_or("none"), "/mplex/6.7.0")
        << peer->transcript();
    EXPECT_EQ(peer->waitFor("DONE ", 120s).value_or("none"), std::to_string(kStreams) + " 0")
        << peer->transcript();
    EXPECT_EQ(peer->waitExit(10s).value_or(-1), 0);
  }
  // Session and acceptor are in use on the io thread, so they are closed there. Closing the
  // acceptor also ends an accept still pending when the peer never connected.
  asio::post(io, [&] {
    if (session) session->close();
    acceptor.close();
    guard.reset();
  });
  stack.join();
  ASSERT_NE(peer, nullptr) << error;
  EXPECT_EQ(selected, "/mplex/6.7.0");
}

Task<Result<int>> dialJs(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError("connect: " + ec.message());
  auto connection = std::make_shared<TcpStream>(std::move(socket));
  std::vector<std::string> offers;
  offers.emplace_back("/yamux/1.0.0");
  offers.emplace_back(kProtocolId);
  auto chosen = co_await multistream::selectProtocol(*connection, offers);
  if (!chosen) co_return chosen.error();
  if (*chosen != kProtocolId) co_return makeError("selected " + *chosen);
  auto session = MplexSession::start(executor, connection);
  auto tally =
      co_await testing::manyEchoClients(session, kStreams, [](int i) { return payloadSize(i); });
  session->close();
  // A single failed stream is enough to fail the test, with the first recorded error as its
  // message.
  if (tally->good != kStreams) co_return makeError(tally->firstError);
  co_return tally->good;
}

TEST(MplexJsInterop, WeSelectMplexAfterNaAndOpenManyStreams) {
  std::string error;
  auto peer = interop::NodePeer::start("mplex_peer.js", {"listen"}, error);
  ASSERT_NE(peer, nullptr) << error;
  auto port = peer->waitFor("LISTENING ", 60s);
  ASSERT_TRUE(port.has_value()) << peer->transcript();

  asio::io_context io;
  auto result = testing::runTask(io, dialJs(static_cast<std::uint16_t>(std::stoi(*port))), 120s);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->message() << "\n" << peer->transcript();
  EXPECT_TRUE(peer->waitFor("STREAMS " + std::to_string(kStreams), 10s).has_value())
      << peer->transcript();
  testing::runFor(io, 50ms);
}

}  // namespace
}  // namespace p2p::mplex
