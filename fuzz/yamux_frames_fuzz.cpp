// A yamux session reading arbitrary bytes as its peer's frames, in either
// role, with streams accepted, opened, written, read and reset meanwhile. It
// must end (input exhausted or protocol error) without crash or hang.
// clang-format off
#include <utility>  // before asio: boost 1.74 awaitable.hpp uses std::exchange
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "muxer_feed_stream.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::yamux::YamuxSession;

p2p::Task<void> acceptAll(std::shared_ptr<YamuxSession> session) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0;; ++i) {
    auto stream = co_await session->acceptStream();
    if (!stream) co_return;
    if (i % 3 == 2) {
      (*stream)->reset();
    } else {
      boost::asio::co_spawn(executor, fuzzing::drainStream(*stream), boost::asio::detached);
    }
  }
}

p2p::Task<void> openAndWrite(std::shared_ptr<YamuxSession> session) {
  auto stream = co_await session->openStream();
  if (!stream) co_return;
  // More than one window: needs window updates from the input to finish.
  (void)co_await (*stream)->write(p2p::Bytes(300 * 1024, 0x5a));
  (void)co_await session->ping(50ms);
  co_await fuzzing::drainStream(*stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  const auto role = (data[0] & 1) != 0 ? p2p::MuxerRole::kInitiator : p2p::MuxerRole::kResponder;
  auto feed =
      std::make_shared<fuzzing::FeedStream>(io.get_executor(), p2p::Bytes(data + 1, data + size));
  p2p::yamux::Config config;
  config.maxStreams = 8;
  config.acceptBacklog = 4;
  config.closeGrace = 10ms;
  auto session = YamuxSession::start(io.get_executor(), feed, role, config);
  boost::asio::co_spawn(io, acceptAll(session), boost::asio::detached);
  boost::asio::co_spawn(io, openAndWrite(session), boost::asio::detached);
  io.run();
  return 0;
}
