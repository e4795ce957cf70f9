// Ping over a real loopback TCP connection: rounds, wrong echoes, partial
// blocks and silent peers.
#include "p2p/ping/ping.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "p2p/net/tcp_stream.hpp"

namespace p2p::ping {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two ends of a loopback TCP connection on `io`.
std::pair<StreamPtr, StreamPtr> connectedPair(asio::io_context& io) {
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // A blocking connect before accept() works on one thread because the listening socket's backlog
  // completes the connection.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  return {std::make_shared<TcpStream>(std::move(client)),
          std::make_shared<TcpStream>(std::move(server))};
}

// Runs `task` on `io` to its end, at most 10 s.
template <typename T>
std::optional<T> runTask(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  // The lambda captures nothing and gets the task and the result pointer as arguments: arguments
  // are kept in the coroutine frame, while captures would die with the temporary lambda.
  asio::co_spawn(
      io,
      [](Task<T> inner, std::optional<T>* out) -> Task<void> {
        auto value = co_await std::move(inner);
        out->emplace(std::move(value));
      }(std::move(task), &result),
      asio::detached);
  // A context that ran out of work stays stopped, and run_for would return at once without this;
  // tests may call runTask on a context that has already run.
  io.restart();
  io.run_for(10s);
  // Still empty if the task did not finish in time, which callers check before they look at the
  // value.
  return result;
}

TEST(PingTest, EchoesManyRoundsThenEndsWithThePeer) {
  asio::io_context io;
  auto [client, server] = connectedPair(io);
  std::optional<Status> served;
  // The server runs beside the client on the same context. Its status lands in served, which stays
  // empty until servePing returns.
  asio::co_spawn(io, servePing(server, io.get_executor(), 5s),
                 [&](std::exception_ptr, Status status) { served = status; });
  auto rounds = runTask(io, [](StreamPtr stream) -> Task<Status> {
    for (int i = 0; i < 5; ++i) {
      auto rtt = co_await pingOnce(*stream);
      if (!rtt) co_return rtt.error();
    }
    // Ending our side after whole blocks is what lets servePing finish with an ok status; an end
    // within a block is an error, as the last test shows.
    co_return co_await stream->closeWrite();
  }(client));
  ASSERT_TRUE(rounds.has_value());
  EXPECT_TRUE(rounds->ok()) << rounds->message();
  io.restart();
  io.run_for(5s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok()) << served->message();
}

TEST(PingTest, AWrongEchoIsAnError) {
  asio::io_context io;
  auto [client, server] = connectedPair(io);
  auto result = runTask(io, [](StreamPtr ours, StreamPtr theirs) -> Task<Result<Rtt>> {
    // A full block of zeros already waits in the socket when pingOnce reads its answer, so the
    // read completes and it is the comparison that fails.
    Bytes block(kPingSize, 0);
    // The peer answers with zeros before it even reads.
    auto wrote = co_await theirs->write(block);
    (void)wrote;
    co_return co_await pingOnce(*ours);
  }(client, server));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_NE(result->message().find("wrong echo"), std::string::npos);
}

TEST(PingTest, ServerCutsOffPartialBlocksAndSilentPeers) {
  struct Case {
    const char* name;
    std::size_t bytes;  // sent before ending our side, or before falling silent
    bool endAfter;
    const char* error;
  };
  // Ten bytes and then an end leave servePing with an unfinished block. With no bytes and no end,
  // nothing but the 200 ms limit can stop it.
  for (const Case& c :
       {Case{"partial block", 10, true, "inside a block"}, Case{"silent peer", 0, false, "idle"}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client, server] = connectedPair(io);
    auto served = runTask(io,
                          [](StreamPtr ours, StreamPtr theirs, Case test,
                             asio::any_io_executor executor) -> Task<Status> {
                            // What our side sends is written before servePing starts and waits in
                            // the socket until it reads.
                            Bytes part(test.bytes, 7);
                            if (!part.empty()) {
                              auto wrote = co_await ours->write(part);
                              (void)wrote;
                            }
                            if (test.endAfter) {
                              auto ended = co_await ours->closeWrite();
                              (void)ended;
                            }
                            co_return co_await servePing(theirs, executor, 200ms);
                          }(client, server, c, io.get_executor()));
    // A result here also shows that servePing gave up by itself, well before runTask's 10 s ran
    // out.
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(served->ok());
    EXPECT_NE(served->message().find(c.error), std::string::npos) << served->message();
  }
}

}  // namespace
}  // namespace p2p::ping
