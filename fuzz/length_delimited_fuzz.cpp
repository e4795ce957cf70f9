// Length-delimited messages read from arbitrary bytes, arriving in pieces:
// every message read must fit the bound, and the reader must end with a
// clean end or an error, never crash or hang.
// clang-format off
#include <utility>  // before asio: boost 1.74 awaitable.hpp uses std::exchange
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "muxer_feed_stream.hpp"
#include "p2p/net/length_delimited.hpp"

namespace {

// Small enough that inputs reach it; the bound matters, not its size.
constexpr std::size_t kMaxMessage = 1024;

p2p::Task<void> readAll(std::shared_ptr<fuzzing::FeedStream> stream) {
  p2p::BufferedReader reader(*stream, 4096);
  while (true) {
    auto next = co_await p2p::readDelimited(reader, kMaxMessage);
    if (!next || !*next) co_return;
    const p2p::Bytes& message = **next;
    if (message.size() > kMaxMessage) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto stream =
      std::make_shared<fuzzing::FeedStream>(io.get_executor(), p2p::Bytes(data, data + size));
  boost::asio::co_spawn(io, readAll(stream), boost::asio::detached);
  io.run();
  return 0;
}
