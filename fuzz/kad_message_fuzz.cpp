// DHT message bytes from peers. Whatever decodes must survive a re-encoding
// unchanged and fit the message bound again; the peers it names are fed to
// a routing table and a lookup the way answers are, which must keep their
// own bounds; and the message is put to the responder as a request, which
// must answer or refuse it and name at most k peers of its own (a stored
// PUT_VALUE is echoed as sent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/lookup.hpp"
#include "p2p/kad/message.hpp"
#include "p2p/kad/responder.hpp"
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

  static const Multiaddr somewhere = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  RecordStore records(RecordLimits{}, steadyStoreClock());
  ProviderStore providers(ProviderLimits{}, steadyStoreClock());
  Responder responder(self(), 20, table, records, providers,
                      NodeView{
                          .addresses = [](const PeerId&) { return std::vector<Multiaddr>{somewhere}; },
                          .isConnected = [](const PeerId&) { return false; },
                          .ownAddresses = [] { return std::vector<Multiaddr>{somewhere}; },
                          .timeReceived = [] { return toBytes("2026-12-18T14:00:00Z"); },
                      });
  // The sender as the first peer named, so that ADD_PROVIDER can take it.
  const PeerId from = named.empty() ? self() : named.front();
  auto answer = responder.answer(from, *message);
  // A stored PUT_VALUE is answered by the request itself, peer lists and all;
  // every other reply names peers of its own choosing.
  const bool echoed = answer && answer->reply && *answer->reply == *message;
  if (answer && answer->reply && !echoed && answer->reply->closerPeers.size() > 20) std::abort();
  if (answer && answer->senderAddresses.size() > kMaxAddressesKept * named.size()) std::abort();
  return 0;
}
