// The heartbeat: mesh and fanout upkeep, gossip emission, cache windows.
#include <algorithm>
#include <cmath>

#include "p2p/common/string_keyed.hpp"
#include "p2p/pubsub/router.hpp"

namespace p2p::pubsub {

std::vector<const PeerId*> Router::topicGossipPeers(
    const std::string& topic, const std::function<bool(const PeerId&)>& keep) const {
  std::vector<const PeerId*> chosen;
  auto members = topicPeers_.find(topic);
  if (members == topicPeers_.end()) return chosen;
  chosen.reserve(members->second.size());
  // Members and peers are both sorted by ID: one walk finds each member's
  // state, with no look-up per member.
  auto state = peers_.begin();
  for (const auto& peer : members->second) {
    while (state != peers_.end() && state->first < peer) ++state;
    if (state == peers_.end()) break;
    if (state->first != peer) continue;
    const PeerState& known = state->second;
    if (known.sendable && known.protocol != PeerProtocol::kFloodsub && keep(peer)) {
      chosen.push_back(&peer);
    }
  }
  return chosen;
}

std::vector<PeerId> Router::pickRandom(std::vector<const PeerId*> candidates, std::size_t count) {
  std::shuffle(candidates.begin(), candidates.end(), random_);
  if (candidates.size() > count) candidates.resize(count);
  std::vector<PeerId> picked;
  picked.reserve(candidates.size());
  for (const PeerId* peer : candidates) picked.push_back(*peer);
  return picked;
}

void Router::heartbeat(Time now) {
  for (auto& [peer, state] : peers_) {
    state.ihaveMessages = 0;
    state.askedIds = 0;
    // Announcements count while their IDs can still be gossiped: the gossip
    // windows, and the heartbeat before the first (an ID announced to us
    // just before its message reached us).
    state.held.shift(config_.historyGossip + 1);
  }
  for (auto byTopic = backoff_.begin(); byTopic != backoff_.end();) {
    std::erase_if(byTopic->second, [now](const auto& entry) { return entry.second <= now; });
    byTopic = byTopic->second.empty() ? backoff_.erase(byTopic) : std::next(byTopic);
  }
  for (auto& [topic, mesh] : mesh_) {
    maintainMesh(topic, mesh, now);
    emitGossip(topic, mesh);
  }
  maintainFanout(now);
  cache_.shift();
  seen_.expire(now);
  expireUnsent(now);
}

// Three steps, each working on the mesh size the one before left: fill a small mesh, cut a large
// one, then add outbound peers. Every change to the mesh is matched by a GRAFT or PRUNE queued for
// that peer.
void Router::maintainMesh(const std::string& topic, PeerSet& mesh, Time now) {
  // at() throws for an unknown peer, so mesh members must stay listed in peers_.
  auto isOutbound = [this](const PeerId& peer) { return peers_.at(peer).outbound; };
  auto graft = [&](std::vector<PeerId> chosen) {
    for (auto& peer : chosen) {
      outgoing(peer).control.graft.push_back({topic});
      mesh.insert(std::move(peer));
    }
  };

  // Fills up to d, not just to dLow: with dLow 5, d 6 and 4 members it asks for 2 more. This needs
  // dLow to be no greater than d, or the subtraction would wrap.
  if (mesh.size() < config_.dLow) {
    graft(pickRandom(topicGossipPeers(topic,
                                      [&](const PeerId& peer) {
                                        return !mesh.contains(peer) &&
                                               !isBackedOff(peer, topic, now);
                                      }),
                     config_.d - mesh.size()));
  }

  if (mesh.size() > config_.dHigh) {
    // Without scores the dScore "best" peers are as good as any: keep d at
    // random, then trade kept inbound peers for pruned outbound ones until
    // dOut outbound peers stay.
    std::vector<PeerId> members(mesh.begin(), mesh.end());
    std::shuffle(members.begin(), members.end(), random_);
    // The split needs at least d members, which holds while dHigh is no less than d.
    std::vector<PeerId> kept(members.begin(), members.begin() + static_cast<long>(config_.d));
    std::vector<PeerId> pruned(members.begin() + static_cast<long>(config_.d), members.end());
    std::size_t outbound =
        static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), isOutbound));
    for (auto& candidate : pruned) {
      if (outbound >= config_.dOut) break;
      if (!isOutbound(candidate)) continue;
      // Each swap puts an outbound peer in kept and an inbound one in the pruned slot already
      // passed, so that one is not looked at again. With dOut 2, no outbound peer kept and three
      // pruned, two swaps are made and the third outbound peer is still pruned.
      auto inbound = std::find_if(kept.rbegin(), kept.rend(),
                                  [&](const PeerId& peer) { return !isOutbound(peer); });
      if (inbound == kept.rend()) break;
      std::swap(*inbound, candidate);
      ++outbound;
    }
    for (const auto& peer : pruned) {
      mesh.erase(peer);
      outgoing(peer).control.prune.push_back(makePrune(peer, topic));
      // Recorded on our side as well, so the fill step above skips the peer and handleGraft
      // refuses it until the back-off ends.
      addBackoff(peer, topic, now + config_.pruneBackoff);
    }
  }

  if (mesh.size() >= config_.dLow) {
    const auto outbound =
        static_cast<std::size_t>(std::count_if(mesh.begin(), mesh.end(), isOutbound));
    // Outbound peers are added on top of the others, so the mesh can pass d and even dHigh here; a
    // later heartbeat then cuts it.
    if (outbound < config_.dOut) {
      graft(pickRandom(topicGossipPeers(topic,
                                        [&](const PeerId& peer) {
                                          return !mesh.contains(peer) && isOutbound(peer) &&
                                                 !isBackedOff(peer, topic, now);
                                        }),
                       config_.dOut - outbound));
    }
  }
}

void Router::maintainFanout(Time now) {
  for (auto entry = fanout_.begin(); entry != fanout_.end();) {
    const std::string& topic = entry->first;
    PeerSet& fanout = entry->second;
    auto published = lastPublished_.find(topic);
    // A fanout lives until fanoutTtl has passed since the last publish; one with no publish time
    // is dropped at once.
    if (published == lastPublished_.end() || published->second + config_.fanoutTtl < now) {
      if (published != lastPublished_.end()) lastPublished_.erase(published);
      entry = fanout_.erase(entry);
      continue;
    }
    std::erase_if(fanout, [&](const PeerId& peer) {
      auto state = peers_.find(peer);
      // The state is read without a check, which relies on isGossipPeer turning down peers that
      // are not in peers_.
      return !isGossipPeer(peer) || !state->second.topics.contains(topic);
    });
    if (fanout.size() < config_.d) {
      auto added = pickRandom(
          topicGossipPeers(topic, [&](const PeerId& peer) { return !fanout.contains(peer); }),
          config_.d - fanout.size());
      fanout.insert(added.begin(), added.end());
    }
    emitGossip(topic, fanout);
    ++entry;
  }
}

void Router::emitGossip(const std::string& topic, const PeerSet& exclude) {
  MessageIds ids = cache_.gossipIds(topic);
  if (ids.empty()) return;
  auto candidates =
      topicGossipPeers(topic, [&](const PeerId& peer) { return !exclude.contains(peer); });
  const auto byFactor = static_cast<std::size_t>(
      std::ceil(config_.gossipFactor * static_cast<double>(candidates.size())));
  const std::size_t target = std::max(config_.dLazy, byFactor);
  const auto chosen = pickRandom(std::move(candidates), target);
  // The IDs' hashes in ascending order, for one walk of each peer's windows.
  std::vector<std::pair<std::uint64_t, std::size_t>> byHash;
  byHash.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) byHash.emplace_back(bytesHash(ids[i]), i);
  std::sort(byHash.begin(), byHash.end());
  std::vector<std::uint64_t> hashes;
  hashes.reserve(byHash.size());
  for (const auto& entry : byHash) hashes.push_back(entry.first);
  // Positions in byHash, put in the cache's order (as in the shared IHAVE).
  const auto inCacheOrder = [&](std::size_t a, std::size_t b) {
    return byHash[a].second < byHash[b].second;
  };

  SharedGossip shared;  // every ID, for each peer that holds none of them
  std::vector<bool> held;
  std::vector<std::size_t> told;
  for (const auto& peer : chosen) {
    HeldIds& peerHolds = peers_.at(peer).held;
    peerHolds.markHeld(hashes, held);
    told.clear();
    for (std::size_t k = 0; k < byHash.size(); ++k) {
      if (!held[k] && !isAuthoredBy(ids[byHash[k].second], peer)) told.push_back(k);
    }
    stats_.gossipIdsHeld += ids.size() - told.size();
    if (told.size() > config_.maxIHaveLength) {
      // A different random part for each peer, so together they cover more.
      std::shuffle(told.begin(), told.end(), random_);
      told.resize(config_.maxIHaveLength);
    }
    if (told.empty()) continue;
    std::sort(told.begin(), told.end(), inCacheOrder);
    // A peer told of a message has had its chance to ask for it: a later
    // heartbeat that picks the peer again leaves the ID out.
    for (std::size_t k : told) peerHolds.add(hashes[k], config_.maxIHaveLength);
    stats_.gossipIdsSent += told.size();
    if (told.size() == ids.size()) {
      if (!shared) shared = std::make_shared<const OutgoingGossip>(ControlIHave{topic, ids});
      outgoingTo(peer).gossip.push_back(shared);
      continue;
    }
    MessageIds announced;
    announced.reserve(told.size(), told.size() * ids[0].size());
    for (std::size_t k : told) announced.push_back(ids[byHash[k].second]);
    outgoing(peer).control.ihave.push_back({topic, std::move(announced)});
  }
}

}  // namespace p2p::pubsub
