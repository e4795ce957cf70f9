// Gossipsub control messages: IHAVE/IWANT gossip, GRAFT/PRUNE with back-off.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "p2p/common/string_keyed.hpp"
#include "p2p/pubsub/router.hpp"

namespace p2p::pubsub {

namespace {

// A back-off a peer asks for is honoured up to this long.
constexpr std::chrono::hours kMaxRequestedBackoff{24};

}  // namespace

// Returns the unseen IDs to request from this peer, each once. heartbeat() zeroes both counters in
// state, so their limits hold between heartbeats rather than per RPC.
std::vector<Bytes> Router::handleIHave(PeerState& state, const std::vector<ControlIHave>& ihave) {
  if (ihave.empty()) return {};
  for (const auto& announcement : ihave) stats_.gossipIdsReceived += announcement.messageIds.size();
  // Counted per call, not per announcement: with a limit of 10, the eleventh non-empty call since
  // the last heartbeat returns nothing.
  if (++state.ihaveMessages > config_.maxIHaveMessages) return {};
  if (state.askedIds >= config_.maxIHaveLength) return {};
  std::set<Bytes> unseen;
  std::size_t looked = 0;
  for (const auto& announcement : ihave) {
    if (!mesh_.contains(announcement.topic)) continue;
    for (ByteView id : announcement.messageIds) {
      // Bounds the work one RPC can cause, whatever it announces.
      if (++looked > config_.maxIHaveLength) break;
      const std::uint64_t hash = bytesHash(id);
      if (!seen_.contains(id, hash)) {
        unseen.emplace(id.begin(), id.end());
      } else {
        // The peer has shown it holds this ID, so emitGossip() can leave it out of what it
        // announces there.
        state.held.add(hash, config_.maxIHaveLength);
      }
    }
  }
  std::vector<Bytes> wanted(unseen.begin(), unseen.end());
  std::shuffle(wanted.begin(), wanted.end(), random_);
  // Cannot wrap, since an askedIds at the limit returned above. With a limit of 5000 and 4900
  // asked, 300 unseen IDs are cut to 100, picked at random by the shuffle.
  const std::size_t budget = config_.maxIHaveLength - state.askedIds;
  if (wanted.size() > budget) wanted.resize(budget);
  state.askedIds += wanted.size();
  return wanted;
}

void Router::handleIWant(const PeerId& from, const std::vector<ControlIWant>& iwant) {
  std::set<Bytes> sent;
  std::size_t looked = 0;
  for (const auto& request : iwant) {
    for (ByteView viewed : request.messageIds) {
      if (++looked > config_.maxIHaveLength) return;
      const Bytes id(viewed.begin(), viewed.end());
      if (sent.contains(id)) continue;
      auto [message, asked] = cache_.getForPeer(id, from);
      // With gossipRetransmission at 3, an asked of 3 is still answered and 4 is not.
      if (message == nullptr || asked > config_.gossipRetransmission) continue;
      sent.insert(id);
      outgoingTo(from).messages.push_back(std::move(message));
    }
  }
}

void Router::handleGraft(const PeerId& from, const PeerState& state,
                         const std::vector<ControlGraft>& graft, Time now) {
  for (const auto& request : graft) {
    auto mesh = mesh_.find(request.topic);
    // Not ours: ignored rather than answered, so GRAFT spam costs nothing.
    if (mesh == mesh_.end() || mesh->second.contains(from)) continue;
    // Outbound peers may enter a full mesh; maintainMesh() trims it at the next heartbeat once it
    // exceeds dHigh.
    const bool refused = isBackedOff(from, request.topic, now) ||
                         (mesh->second.size() >= config_.dHigh && !state.outbound);
    if (refused) {
      // A GRAFT during back-off extends it: with a 60 s pruneBackoff, one sent 50 s in moves the
      // end from 60 s to 110 s.
      addBackoff(from, request.topic, now + config_.pruneBackoff);
      outgoing(from).control.prune.push_back(makePrune(from, request.topic));
      continue;
    }
    mesh->second.insert(from);
  }
}

void Router::handlePrune(const PeerId& from, const std::vector<ControlPrune>& prune, Time now) {
  for (const auto& request : prune) {
    auto mesh = mesh_.find(request.topic);
    if (mesh == mesh_.end()) continue;
    mesh->second.erase(from);
    Clock::duration backoff = config_.pruneBackoff;
    if (request.backoffSeconds && *request.backoffSeconds > 0) {
      // Clamped as the unsigned wire value, before it becomes a signed duration, so a huge request
      // ends at 86400 s instead of overflowing.
      const auto asked = std::chrono::seconds(std::min<std::uint64_t>(
          *request.backoffSeconds, std::chrono::seconds(kMaxRequestedBackoff).count()));
      backoff = asked;
    }
    addBackoff(from, request.topic, now + backoff);
    // Peer exchange is not acted on: without scores nothing tells an honest
    // pruner from one steering us to its own peers.
  }
}

ControlPrune Router::makePrune(const PeerId& peer, const std::string& topic) const {
  ControlPrune prune{topic, {}, std::nullopt};
  auto found = peers_.find(peer);
  // v1.0 peers know no back-off field.
  if (found != peers_.end() && found->second.protocol == PeerProtocol::kGossipsubV11) {
    prune.backoffSeconds = static_cast<std::uint64_t>(config_.pruneBackoff.count());
  }
  return prune;
}

void Router::addBackoff(const PeerId& peer, const std::string& topic, Time until) {
  // A new entry starts at the default Time. For an existing one the later end wins, so a short
  // PRUNE cannot cut a longer back-off.
  Time& current = backoff_[topic][peer];
  current = std::max(current, until);
}

}  // namespace p2p::pubsub
