// multistream-select reading arbitrary bytes as the other side's messages:
// as listener, as dialer, or as an "ls" answer. It must end with a result or
// an error, never crash or hang.
// clang-format off
#include <utility>  // before asio: boost 1.74 awaitable.hpp uses std::exchange
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "muxer_feed_stream.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/multistream/multistream_message.hpp"

namespace {

namespace ms = p2p::multistream;

p2p::Task<void> listen(std::shared_ptr<fuzzing::FeedStream> stream) {
  std::vector<std::string> supported;
  supported.emplace_back("/yamux/1.0.0");
  supported.emplace_back("/mplex/6.7.0");
  (void)co_await ms::negotiate(*stream, supported);
}

p2p::Task<void> dial(std::shared_ptr<fuzzing::FeedStream> stream) {
  std::vector<std::string> offers;
  offers.emplace_back("/yamux/1.0.0");
  offers.emplace_back("/mplex/6.7.0");
  (void)co_await ms::selectProtocol(*stream, offers);
}

p2p::Task<void> list(std::shared_ptr<fuzzing::FeedStream> stream) {
  auto listed = co_await ms::listProtocols(*stream);
  if (listed && !listed->empty()) {
    (void)co_await ms::selectProtocol(*stream, *listed, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)ms::decodeList(std::string(data + 1, data + size));
  boost::asio::io_context io;
  auto stream =
      std::make_shared<fuzzing::FeedStream>(io.get_executor(), p2p::Bytes(data + 1, data + size));
  switch (data[0] % 3) {
    case 0:
      boost::asio::co_spawn(io, listen(stream), boost::asio::detached);
      break;
    case 1:
      boost::asio::co_spawn(io, dial(stream), boost::asio::detached);
      break;
    default:
      boost::asio::co_spawn(io, list(stream), boost::asio::detached);
      break;
  }
  io.run();
  return 0;
}
