/*
 * Simulates iterative Kademlia lookups on a simulated clock. The constructor creates the nodes and
 * fills their routing tables directly, without a join phase. findPeer starts a Run; pump takes the
 * next peers from its Lookup, query schedules an answer or a timeout for each, and those events
 * call pump again until finish reports the outcome. Tables and connections outlive a run, so
 * earlier lookups affect later ones.
 */
#include "sim/dht_network.hpp"

#include <algorithm>
#include <memory>

#include "sim/seeded_key.hpp"

namespace mirl::sim {

using p2p::PeerId;
using p2p::kad::Key;
using p2p::kad::Lookup;

namespace {

// The key with its bits from `bit` on set to `value`.
Key withTail(Key key, std::size_t bit, bool value) {
  for (std::size_t i = bit; i < p2p::kad::kKeyBits; ++i) {
    // Bit 0 is the top bit of byte 0: bit 10 is in byte 1 with mask 0x80 >> 2 = 0x20.
    const auto mask = static_cast<std::uint8_t>(0x80U >> (i % 8));
    if (value) {
      key[i / 8] = static_cast<std::uint8_t>(key[i / 8] | mask);
    } else {
      key[i / 8] = static_cast<std::uint8_t>(key[i / 8] & ~mask);
    }
  }
  return key;
}

Key flipped(Key key, std::size_t bit) {
  key[bit / 8] = static_cast<std::uint8_t>(key[bit / 8] ^ (0x80U >> (bit % 8)));
  return key;
}

}  // namespace

// State of one lookup, kept alive by the shared pointers its queued events hold. Once `over` is
// set, events that still arrive change nothing.
struct DhtNetwork::Run {
  NodeIndex from = 0;
  NodeIndex target = 0;
  Time started{};
  Lookup lookup;
  LookupOutcome outcome;
  bool over = false;
  std::function<void(LookupOutcome)> done;
};

DhtNetwork::DhtNetwork(DhtConfig config, std::size_t count)
    : config_(config), links_(config.links, config.seed), random_(config.seed) {
  nodes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const PeerId peer = PeerId::fromPublicKey(seededKey(config_.seed, i).publicKey());
    nodes_.push_back({peer, p2p::kad::keyOf(peer),
                      p2p::kad::RoutingTable(peer, config_.kad.bucketSize), true, {}});
    // pump turns the Lookup's peer IDs back into indexes with at(), which throws for a peer not
    // entered here.
    byPeer_[peer] = static_cast<NodeIndex>(i);
  }
  fillTables();
}

void DhtNetwork::fillTables() {
  // Nodes in key order: the nodes whose keys share a prefix are a range.
  std::vector<NodeIndex> order(nodes_.size());
  for (NodeIndex i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](NodeIndex a, NodeIndex b) { return nodes_[a].key < nodes_[b].key; });
  // [first, last) of the nodes whose keys lie between low and high.
  const auto range = [&](const Key& low, const Key& high) {
    // Both ends are inclusive; first equals last when no node lies between them.
    auto first = std::lower_bound(order.begin(), order.end(), low,
                                  [&](NodeIndex n, const Key& k) { return nodes_[n].key < k; });
    auto last = std::upper_bound(first, order.end(), high,
                                 [&](const Key& k, NodeIndex n) { return k < nodes_[n].key; });
    return std::pair{static_cast<std::size_t>(first - order.begin()),
                     static_cast<std::size_t>(last - order.begin())};
  };
  const std::size_t k = config_.kad.bucketSize;
  for (NodeIndex i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    for (std::size_t bucket = 0; bucket < p2p::kad::kKeyBits; ++bucket) {
      // Bucket b: keys equal to ours in the first b bits and not in bit b.
      const Key other = flipped(node.key, bucket);
      // With 4-bit keys and ours 1010, bucket 1 flips to 1110, and the two tails give 1100 to
      // 1111: the keys starting with 11.
      const auto [first, last] =
          range(withTail(other, bucket + 1, false), withTail(other, bucket + 1, true));
      std::vector<std::size_t> picked;
      if (last - first <= k) {
        for (std::size_t at = first; at < last; ++at) picked.push_back(at);
      } else {
        std::uniform_int_distribution<std::size_t> pick(first, last - 1);
        // Repeated draws are thrown away; the loop ends because the range holds more than k
        // positions.
        while (picked.size() < k) {
          const std::size_t at = pick(random_);
          if (std::find(picked.begin(), picked.end(), at) == picked.end()) picked.push_back(at);
        }
      }
      for (std::size_t at : picked) {
        node.table.add(nodes_[order[at]].peer, Time{});
        // Initial table entries count as connected, so querying them costs no dial.
        node.connected.insert(order[at]);
      }
      // Deeper buckets are empty once no other node shares our prefix.
      const auto [sameFirst, sameLast] =
          range(withTail(node.key, bucket + 1, false), withTail(node.key, bucket + 1, true));
      // This range includes the node itself, so a size of 1 means it is alone under the prefix.
      if (sameLast - sameFirst <= 1) break;
    }
  }
}

void DhtNetwork::findPeer(NodeIndex from, NodeIndex target,
                          std::function<void(LookupOutcome)> done) {
  const Key targetKey = nodes_[target].key;
  p2p::kad::LookupConfig lookupConfig{config_.kad.bucketSize, config_.kad.concurrency,
                                      config_.kad.resiliency};
  auto run = std::make_shared<Run>(Run{
      from, target, queue_.now(),
      Lookup(targetKey, nodes_[from].peer, lookupConfig,
             nodes_[from].table.closest(targetKey, config_.kad.bucketSize)),
      {}, false, std::move(done)});
  // Our own table may know the target already; the DHT still asks, as the
  // host asks its peer routing only when it has no address.
  pump(run);
}

void DhtNetwork::pump(const std::shared_ptr<Run>& run) {
  if (run->over) return;
  if (!run->outcome.found) {
    for (const PeerId& peer : run->lookup.next()) query(run, byPeer_.at(peer));
  }
  // With nothing in flight no event would call pump again, so the run must end here or `done`
  // would not be called.
  if (run->outcome.found || run->lookup.finished() || run->lookup.inFlight() == 0) finish(run);
}

void DhtNetwork::query(const std::shared_ptr<Run>& run, NodeIndex peer) {
  Node& self = nodes_[run->from];
  ++run->outcome.queried;
  const Duration rtt = links_.rtt(run->from, peer);
  // With an rtt of 40 ms, requestRtts 1 and dialRtts 2, a connected peer answers after 40 ms,
  // another after 40 + 80 = 120 ms.
  Duration wait = std::chrono::duration_cast<Duration>(rtt * config_.requestRtts);
  if (!self.connected.contains(peer)) {
    ++run->outcome.dials;
    wait += std::chrono::duration_cast<Duration>(rtt * config_.dialRtts);
  }
  // Liveness is read when the query is sent. A dead peer costs the fixed request timeout instead
  // of `wait`, and counts as failed at once.
  if (!nodes_[peer].alive) {
    ++run->outcome.failed;
    queue_.after(config_.kad.requestTimeout, [this, run, peer] {
      if (run->over) return;
      nodes_[run->from].table.remove(nodes_[peer].peer);
      run->lookup.failed(nodes_[peer].peer);
      pump(run);
    });
    return;
  }
  queue_.after(wait, [this, run, peer] {
    if (run->over) return;
    Node& asker = nodes_[run->from];
    // The connection is recorded on both sides, so later queries in either direction skip the
    // dial.
    asker.connected.insert(peer);
    nodes_[peer].connected.insert(run->from);
    // The answer: the peer's k closest to the target, the requester left out.
    std::vector<PeerId> closer;
    // One more than k is requested because the requester may be among them; leaving it out still
    // allows k results.
    for (auto& candidate :
         nodes_[peer].table.closest(run->lookup.target(), config_.kad.bucketSize + 1)) {
      if (candidate == asker.peer || closer.size() >= config_.kad.bucketSize) continue;
      closer.push_back(std::move(candidate));
    }
    asker.table.add(nodes_[peer].peer, queue_.now());
    const PeerId& wanted = nodes_[run->target].peer;
    // Hearing of the target from another node is enough; the target itself need not answer.
    if (nodes_[peer].peer == wanted ||
        std::find(closer.begin(), closer.end(), wanted) != closer.end()) {
      run->outcome.found = true;
    }
    // The answer must reach the lookup before pump, which picks the next peers from it.
    run->lookup.answered(nodes_[peer].peer, closer);
    pump(run);
  });
}

void DhtNetwork::finish(const std::shared_ptr<Run>& run) {
  // Set before the callback, so events still queued for this run cannot finish it twice.
  run->over = true;
  run->outcome.latencyMs = millis(queue_.now() - run->started);
  run->outcome.rounds = run->lookup.rounds();
  if (run->done) run->done(run->outcome);
}

}  // namespace mirl::sim
