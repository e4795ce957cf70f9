// Pubsub RPC bytes from peers, fed to the router core. The input is a series
// of records: [peer byte][2-byte big-endian length][RPC bytes]. Whatever
// decodes must survive a re-encoding unchanged; the router must take every
// decoded RPC (from gossipsub, floodsub and not-yet-answerable peers, with
// heartbeats in between) without crashing, and what it sends must fit the
// frame limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "p2p/pubsub/bounded_inbox.hpp"
#include "p2p/pubsub/router.hpp"

namespace {

using namespace p2p;
using namespace p2p::pubsub;

struct Keys {
  PrivateKey self;
  std::vector<PeerId> peers;
};

const Keys& keys() {
  static const Keys made = [] {
    Keys k{*PrivateKey::generateEd25519(), {}};
    for (int i = 0; i < 4; ++i) {
      k.peers.push_back(PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey()));
    }
    return k;
  }();
  return made;
}

class Sink : public MessageSink {
 public:
  bool offer(ReceivedMessage message) override { return inbox_.offer(std::move(message)); }

 private:
  BoundedInbox inbox_{32};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  Router router(RouterConfig{}, k.self, 1, 7);
  Time now = Time{} + std::chrono::hours(1);
  (void)router.subscribe("t", std::make_shared<Sink>(), now);
  router.addPeer(k.peers[0], PeerProtocol::kGossipsubV11, true);
  router.addPeer(k.peers[1], PeerProtocol::kGossipsubV10, false);
  router.addPeer(k.peers[2], PeerProtocol::kFloodsub, false);
  // peers[3] is only heard, never added.

  ByteView input(data, size);
  while (input.size() >= 3) {
    const std::uint8_t selector = input[0];
    const std::size_t length = std::size_t{input[1]} << 8 | input[2];
    input = input.subspan(3);
    const ByteView frame = input.first(std::min(length, input.size()));
    input = input.subspan(frame.size());

    auto rpc = decodeRpc(frame);
    if (!rpc) continue;
    auto again = decodeRpc(encodeRpc(*rpc));
    if (!again || !(*again == *rpc)) std::abort();

    router.handleRpc(k.peers[selector % k.peers.size()], *rpc, now);
    now += std::chrono::milliseconds(selector);
    if (selector & 0x80) router.heartbeat(now);
    if (selector & 0x40) (void)router.publish("t", Bytes{selector}, now);
  }
  router.heartbeat(now);
  for (const auto& out : router.takeOutgoing()) {
    for (const auto& frame : encodeFrames(out.rpc, kMaxRpcSize)) {
      if (frame.size() > kMaxRpcSize) std::abort();
    }
    // Shared frames are whole length-delimited RPCs of at most the limit.
    for (const auto& message : out.messages) {
      if (message->frame(kMaxRpcSize).size() > kMaxRpcSize + 8) std::abort();
    }
    for (const auto& gossip : out.gossip) {
      if (gossip->frame(kMaxRpcSize).size() > kMaxRpcSize + 8) std::abort();
    }
  }
  return 0;
}
