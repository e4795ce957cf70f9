// An mplex session reading arbitrary bytes as its peer's messages, with
// streams accepted, opened, written, read and reset meanwhile and tight
// buffer bounds. It must end without crash or hang.
// clang-format off
#include <utility>  // before asio: boost 1.74 awaitable.hpp uses std::exchange
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "muxer_feed_stream.hpp"
#include "p2p/mplex/mplex_session.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::mplex::MplexSession;

p2p::Task<void> acceptAll(std::shared_ptr<MplexSession> session) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0;; ++i) {
    auto stream = co_await session->acceptStream();
    if (!stream) co_return;
    if (i % 3 == 2) {
      (*stream)->reset();
    } else if (i % 3 == 1) {
      boost::asio::co_spawn(executor, fuzzing::drainStream(*stream), boost::asio::detached);
    }
    // The rest are never read: their data piles up against the bounds.
  }
}

p2p::Task<void> openAndWrite(std::shared_ptr<MplexSession> session) {
  auto stream = co_await session->openStream();
  if (!stream) co_return;
  (void)co_await (*stream)->write(p2p::Bytes(1100 * 1024, 0x5a));
  co_await fuzzing::drainStream(*stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto feed =
      std::make_shared<fuzzing::FeedStream>(io.get_executor(), p2p::Bytes(data, data + size));
  p2p::mplex::Config config;
  config.maxStreams = 8;
  config.acceptBacklog = 4;
  config.maxStreamBuffer = 4096;
  config.maxSessionBuffer = 16384;
  config.slowReaderGrace = 0ms;  // reset at once: waiting would only slow the fuzzer
  config.closeGrace = 10ms;
  auto session = MplexSession::start(io.get_executor(), feed, config);
  boost::asio::co_spawn(io, acceptAll(session), boost::asio::detached);
  boost::asio::co_spawn(io, openAndWrite(session), boost::asio::detached);
  io.run();
  return 0;
}
