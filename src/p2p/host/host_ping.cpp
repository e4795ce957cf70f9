#include "p2p/host/host_ping.hpp"

#include <array>
#include <optional>

namespace p2p {

Task<Result<ping::Rtt>> pingPeer(std::shared_ptr<Host> host, PeerId peer,
                                 std::chrono::milliseconds limit) {
  bool timedOut = false;
  std::shared_ptr<Stream> current;
  Deadline deadline(host->executor(), limit, [&timedOut, &current] {
    timedOut = true;
    if (current) current->reset();
  });
  // (a braced list inside co_await trips g++ 12)
  std::vector<std::string> protocols{std::string(ping::kProtocolId)};
  auto opened = co_await host->newStream(peer, std::move(protocols));
  if (!opened) co_return makeError("ping: " + opened.message());
  current = opened->stream;
  if (timedOut) current->reset();
  auto rtt = co_await ping::pingOnce(*current);
  if (rtt) {
    // End the stream both ways: the peer ends its side once it sees ours end.
    auto ended = co_await current->closeWrite();
    if (ended) {
      std::array<std::uint8_t, ping::kPingSize> rest{};
      while (true) {
        auto n = co_await current->readSome(rest);
        if (!n || *n == 0) break;
      }
    }
  }
  current->reset();
  if (!rtt && timedOut) co_return makeError(ErrorKind::kTimeout, "ping: timed out");
  co_return rtt;
}

}  // namespace p2p
