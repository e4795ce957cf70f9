// DHT message bytes from peers. Whatever decodes must survive a re-encoding
// unchanged and fit the message bound again; the peers it names are fed to
// a routing table and a lookup the way answers are, which must keep their
// own bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/lookup.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace {

using namespace p2p;
using namespace p2p::kad;

const PeerId& self() {
  static const PeerId id = *PeerId::fromBytes(multihashSha256(toBytes("self")));
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = decodeMessage(ByteView(data, size));
  if (!message) return 0;
  const Bytes again = encodeMessage(*message);
  if (again.size() > kMaxMessageSize) std::abort();
  auto decoded = decodeMessage(again);
  if (!decoded || !(*decoded == *message)) std::abort();

  RoutingTable table(self(), 20);
  std::vector<PeerId> named;
  for (const auto* list : {&message->closerPeers, &message->providerPeers}) {
    for (const auto& info : *list) {
      auto peer = PeerId::fromBytes(info.id);
      if (!peer) continue;
      named.push_back(*peer);
      (void)table.add(*peer, Time{});
    }
  }
  if (table.size() > named.size()) std::abort();
  Lookup lookup(keyOf(ByteView(message->key)), self(), LookupConfig{}, table.closest(Key{}, 20));
  for (int round = 0; round < 50 && !lookup.finished(); ++round) {
    auto asked = lookup.next();
    if (asked.empty() || lookup.inFlight() > 10) std::abort();
    for (const auto& peer : asked) lookup.answered(peer, named);
  }
  return 0;
}
