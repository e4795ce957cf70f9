// Peers, subscriptions and messages; control messages are in
// router_control.cpp, the heartbeat in router_heartbeat.cpp.
#include "p2p/pubsub/router.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

namespace {

// Best protocol first. preferredProtocols() keeps this order in the list it offers, so reordering
// the rows changes which protocol is preferred.
constexpr std::array<std::pair<std::string_view, PeerProtocol>, 3> kProtocols{{
    {kGossipsubV11Id, PeerProtocol::kGossipsubV11},
    {kGossipsubV10Id, PeerProtocol::kGossipsubV10},
    {kFloodsubId, PeerProtocol::kFloodsub},
}};

bool carriesTopic(const Message& message, const std::string& topic) {
  return std::find(message.topics.begin(), message.topics.end(), topic) != message.topics.end();
}

}  // namespace

std::optional<PeerProtocol> protocolFromId(std::string_view id) {
  for (const auto& [text, protocol] : kProtocols) {
    if (text == id) return protocol;
  }
  return std::nullopt;
}

std::string_view protocolId(PeerProtocol protocol) {
  for (const auto& [text, value] : kProtocols) {
    if (value == protocol) return text;
  }
  return kFloodsubId;
}

// The result follows our order, not the peer's: {kFloodsubId, kGossipsubV11Id} gives
// {kGossipsubV11Id, kFloodsubId}. An empty input means nothing is known of the peer and gives all
// three, while a list without any of them gives an empty result.
std::vector<std::string> preferredProtocols(const std::vector<std::string>& peerProtocols) {
  std::vector<std::string> chosen;
  for (const auto& [text, protocol] : kProtocols) {
    const bool offered =
        peerProtocols.empty() ||
        std::find(peerProtocols.begin(), peerProtocols.end(), text) != peerProtocols.end();
    if (offered) chosen.emplace_back(text);
  }
  return chosen;
}

std::string_view describe(Offence offence) {
  switch (offence) {
    case Offence::kInvalidMessage:
      return "invalid message";
    case Offence::kSelfAuthored:
      return "message naming us as its author";
    case Offence::kTooManyTopics:
      return "too many subscriptions";
  }
  return "offence";
}

// seqnoStart_ stays as given while seqno_ grows with each publish. The range between them is how
// isOwnSeqno() recognises our own messages.
Router::Router(RouterConfig config, PrivateKey identity, std::uint64_t seqnoStart,
               std::uint64_t randomSeed)
    : config_(config),
      identity_(std::move(identity)),
      localPeer_(PeerId::fromPublicKey(identity_.publicKey())),
      seqnoStart_(seqnoStart),
      seqno_(seqnoStart),
      random_(randomSeed),
      seen_(config.seenTtl, config.maxSeenEntries),
      cache_(config.historyLength, config.historyGossip, config.maxCacheBytes) {}

Status Router::checkTopic(const std::string& topic) const {
  if (topic.empty()) return makeError("empty topic");
  if (topic.size() > config_.maxTopicLength) return makeError("topic name too long");
  return {};
}

// A peer that is known but has no usable stream from us counts neither as a gossip peer nor as a
// flood peer, so it is not picked for a mesh.
bool Router::isGossipPeer(const PeerId& peer) const {
  auto found = peers_.find(peer);
  return found != peers_.end() && found->second.sendable &&
         found->second.protocol != PeerProtocol::kFloodsub;
}

bool Router::isFloodPeer(const PeerId& peer) const {
  auto found = peers_.find(peer);
  return found != peers_.end() && found->second.sendable &&
         found->second.protocol == PeerProtocol::kFloodsub;
}

// Targets are pointers into the given set, so they hold only while that set is unchanged. Callers
// pass them to sendMessage() before they touch the sets again.
void Router::addAll(const PeerSet& peers, Targets& targets) {
  for (const auto& peer : peers) targets.push_back(&peer);
}

void Router::addFloodPeers(const std::string& topic, Targets& targets) const {
  // floodPeers_ counts the known floodsub peers, suspended ones included. At zero the walk over
  // the topic's members can be skipped.
  if (floodPeers_ == 0) return;
  auto members = topicPeers_.find(topic);
  if (members == topicPeers_.end()) return;
  for (const auto& peer : members->second) {
    if (isFloodPeer(peer)) targets.push_back(&peer);
  }
}

// ---- peers -----------------------------------------------------------------

void Router::addPeer(const PeerId& peer, PeerProtocol protocol, bool outbound, Time now) {
  if (peer == localPeer_) return;
  // The entry may exist already: handleRpc() creates it when the peer's stream to us comes first,
  // and by now it can hold topics and early GRAFTs.
  PeerState& state = peers_[peer];
  const bool wasSendable = state.sendable;
  state.sendable = true;
  // The counter moves only when the protocol changes, so a second call with the same one does not
  // count the peer twice.
  if (state.protocol != protocol) {
    if (state.protocol == PeerProtocol::kFloodsub) --floodPeers_;
    if (protocol == PeerProtocol::kFloodsub) ++floodPeers_;
  }
  state.protocol = protocol;
  state.outbound = outbound;
  if (protocol == PeerProtocol::kFloodsub) {
    // Floodsub knows no GRAFT or PRUNE, so such a peer gets its messages through addFloodPeers()
    // and must not take up places in a mesh or fanout.
    for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
    for (auto& [topic, fanout] : fanout_) fanout.erase(peer);
  }
  // The rest greets a peer that has just become reachable. One that already was has had it, and
  // only its protocol and direction are updated.
  if (wasSendable) return;
  Rpc& hello = outgoing(peer);
  // The keys of mesh_ are the topics we have joined, those with an empty mesh included.
  for (const auto& [topic, mesh] : mesh_) hello.subscriptions.push_back({true, topic});
  for (const auto& topic : state.topics) sendUnsent(peer, topic);
  // Taken out before the floodsub return, so GRAFTs remembered for a peer that turns out to speak
  // floodsub are dropped.
  auto early = std::exchange(state.earlyGrafts, {});
  if (protocol == PeerProtocol::kFloodsub) return;
  // Each GRAFT is handled with the time it arrived, not the present. These go before our own: if
  // one put the peer into the mesh, graftIfMeshLow() finds it there and sends nothing.
  for (const auto& [topic, when] : early) handleGraft(peer, state, {{topic}}, when);
  for (const auto& topic : state.topics) graftIfMeshLow(peer, topic, now);
}

// Fills a short mesh as soon as a peer turns up, without waiting for the heartbeat. With dLow at
// 4, a mesh of 3 takes the peer and a mesh of 4 does not. The peer counts as a member at once,
// because a GRAFT gets no confirmation, only a PRUNE if it is refused.
void Router::graftIfMeshLow(const PeerId& peer, const std::string& topic, Time now) {
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end() || mesh->second.size() >= config_.dLow ||
      mesh->second.contains(peer) || !isGossipPeer(peer) || isBackedOff(peer, topic, now)) {
    return;
  }
  mesh->second.insert(peer);
  outgoing(peer).control.graft.push_back({topic});
}

// Removes the peer from each index that names it, and drops topics left without members so that
// topicPeers_ keeps no empty sets. Its entries in backoff_ stay, so reconnecting does not shorten
// a back-off.
void Router::removePeer(const PeerId& peer) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  for (const auto& topic : found->second.topics) {
    auto members = topicPeers_.find(topic);
    if (members == topicPeers_.end()) continue;
    members->second.erase(peer);
    if (members->second.empty()) topicPeers_.erase(members);
  }
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  for (auto& [topic, fanout] : fanout_) fanout.erase(peer);
  outgoing_.erase(peer);
  if (found->second.protocol == PeerProtocol::kFloodsub) --floodPeers_;
  peers_.erase(found);
}

// For a peer whose stream from us is gone while it is still connected. Its topics and protocol
// stay known, since it will not announce them again. The pending RPC can go: the next addPeer()
// finds sendable false and sends all our subscriptions anew.
void Router::suspendPeer(const PeerId& peer) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  found->second.sendable = false;
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  for (auto& [topic, fanout] : fanout_) fanout.erase(peer);
  outgoing_.erase(peer);
}

// ---- RPCs from peers ---------------------------------------------------------

OutgoingRpc& Router::outgoingTo(const PeerId& peer) {
  auto [entry, added] = outgoing_.try_emplace(peer);
  // takeOutgoing() hands out the RPCs without their map keys, so each has to carry its peer.
  if (added) entry->second.peer = peer;
  return entry->second;
}

// Lets the decoder pass over a message by its ID alone. A copy from a peer also shows that the
// peer needs none from us, so one still pending for it is withdrawn.
bool Router::knownCopy(ByteView messageId, const PeerId& from, Time now) {
  if (!seen_.seenAgain(messageId, now)) return false;
  ++stats_.duplicates;
  peerHasMessage(from, messageId);
  return true;
}

void Router::peerHasMessage(const PeerId& peer, ByteView messageId) {
  auto pending = outgoing_.find(peer);
  if (pending == outgoing_.end()) return;
  // This can leave the RPC with nothing in it; takeOutgoing() skips such ones.
  stats_.forwardsUnneeded += std::erase_if(pending->second.messages, [&](const SharedMessage& m) {
    return std::equal(m->id().begin(), m->id().end(), messageId.begin(), messageId.end());
  });
}

void Router::handleRpc(const PeerId& from, Rpc rpc, Time now) {
  if (from == localPeer_) return;
  // Creates the entry if the peer's stream came before ours. Subscriptions are handled first, so
  // topics announced in this RPC are known when its messages and control parts are handled.
  PeerState& state = peers_[from];
  for (const auto& sub : rpc.subscriptions) handleSubscription(from, state, sub, now);
  for (auto& message : rpc.messages) handleMessage(from, std::move(message), now);
  if (rpc.control.empty()) return;
  if (!state.sendable) {
    // The peer's stream to us can bring its mesh decisions before our stream
    // to it is open. A PRUNE holds at once: ignoring it would have us GRAFT
    // during its back-off, which a scoring peer punishes by ignoring our
    // gossip. A GRAFT is answered once we can send.
    handlePrune(from, rpc.control.prune, now);
    for (const auto& graft : rpc.control.graft) {
      if (!mesh_.contains(graft.topic)) continue;
      // Bounds what a peer can make us remember before we are able to answer it.
      if (state.earlyGrafts.size() >= config_.maxTopicsPerPeer) break;
      state.earlyGrafts[graft.topic] = now;
    }
    // Runs after the GRAFTs are stored, so a PRUNE for the same topic wins, whether the GRAFT came
    // in this RPC or an earlier one.
    for (const auto& prune : rpc.control.prune) state.earlyGrafts.erase(prune.topic);
    return;
  }
  // Control needs a gossipsub peer; floodsub has none.
  if (!isGossipPeer(from)) return;
  // The IDs we want from all IHAVE entries are asked for in a single IWANT.
  std::vector<Bytes> wanted = handleIHave(state, rpc.control.ihave);
  if (!wanted.empty()) outgoing(from).control.iwant.push_back({MessageIds(wanted)});
  handleIWant(from, rpc.control.iwant);
  handleGraft(from, state, rpc.control.graft, now);
  handlePrune(from, rpc.control.prune, now);
}

void Router::reject(const PeerId& peer, Offence offence, std::string detail) {
  // One entry per peer and offence is kept, with the detail of the first, so a flood of bad
  // messages cannot grow the list. The counters in stats_ are raised by the callers and still
  // count each one.
  const bool known = std::any_of(rejections_.begin(), rejections_.end(), [&](const Rejection& r) {
    return r.peer == peer && r.offence == offence;
  });
  if (!known) rejections_.push_back({peer, offence, std::move(detail)});
}

void Router::handleSubscription(const PeerId& from, PeerState& state, const SubOpts& sub,
                                Time now) {
  if (!checkTopic(sub.topic)) return;
  if (sub.subscribe) {
    // A peer at the limit may repeat a topic it already has; only a new one is refused. With a
    // limit of 100, the 101st distinct topic is ignored and the first 100 stay.
    if (state.topics.size() >= config_.maxTopicsPerPeer && !state.topics.contains(sub.topic)) {
      ++stats_.ignoredTopics;
      reject(from, Offence::kTooManyTopics,
             "more than " + std::to_string(config_.maxTopicsPerPeer) + " topics");
      return;
    }
    state.topics.insert(sub.topic);
    // topicPeers_ mirrors the topics of all peers, turned round, so the two must change together
    // here, below and in removePeer().
    topicPeers_[sub.topic].insert(from);
    // Without a stream to the peer the kept messages stay where they are, and addPeer() sends them
    // once it opens.
    if (state.sendable) sendUnsent(from, sub.topic);
    graftIfMeshLow(from, sub.topic, now);
    return;
  }
  state.topics.erase(sub.topic);
  if (auto members = topicPeers_.find(sub.topic); members != topicPeers_.end()) {
    members->second.erase(from);
    if (members->second.empty()) topicPeers_.erase(members);
  }
  // The peer has left the topic by itself, so it goes from the mesh without a PRUNE or a back-off.
  if (auto mesh = mesh_.find(sub.topic); mesh != mesh_.end()) mesh->second.erase(from);
  if (auto fanout = fanout_.find(sub.topic); fanout != fanout_.end()) fanout->second.erase(from);
}

// Checks run from cheap to costly, with the signature last. A message that passes is recorded,
// cached, delivered to local subscriptions and then forwarded, in that order.
void Router::handleMessage(const PeerId& from, Message&& message, Time now) {
  const bool ours = std::any_of(message.topics.begin(), message.topics.end(),
                                [this](const std::string& topic) { return mesh_.contains(topic); });
  // Messages for topics we have not joined are not passed on. They are not marked as seen either,
  // so a copy that arrives after we join is still accepted.
  if (!ours) {
    ++stats_.notSubscribed;
    return;
  }
  const Bytes id = messageId(message);
  // An empty ID stands for a missing author or sequence number. Past this point both are present,
  // which the dereference of message.seqno below relies on.
  if (id.empty()) {
    ++stats_.invalid;
    reject(from, Offence::kInvalidMessage, "no author or no seqno");
    return;
  }
  // Needed although knownCopy() asked before decoding: two copies in one RPC are both decoded
  // before either is recorded.
  if (seen_.seenAgain(id, now)) {
    ++stats_.duplicates;
    peerHasMessage(from, id);
    return;
  }
  if (message.from == localPeer_.bytes()) {
    // A sequence number we have used: one of ours that came back after its
    // ID was forgotten (it waited long in some peer's queue), dropped like
    // any echo. Beyond ours, it is a message we never published.
    if (isOwnSeqno(*message.seqno)) {
      ++stats_.lateOwn;
      return;
    }
    ++stats_.selfAuthored;
    reject(from, Offence::kSelfAuthored, "not one we published");
    return;
  }
  // check_, when set, takes the place of the signature check and does not run in addition to it.
  if (auto valid = check_ ? check_(message, authorKeys_) : verifyMessage(message, authorKeys_);
      !valid) {
    ++stats_.invalid;
    reject(from, Offence::kInvalidMessage, valid.message());
    return;
  }
  // Recorded only once it is valid: a damaged copy with the same author and sequence number would
  // otherwise shut out the good one.
  seen_.add(id, now);
  // The cache and the RPCs of all receiving peers share this one constant object, so forwarding
  // does not copy the payload for each peer.
  const auto shared = std::make_shared<const OutgoingMessage>(std::move(message));
  cache_.put(shared);
  deliverLocally(shared->message(), from);

  Targets targets;
  for (const auto& topic : shared->message().topics) {
    addFloodPeers(topic, targets);
    if (auto mesh = mesh_.find(topic); mesh != mesh_.end()) addAll(mesh->second, targets);
  }
  sendMessage(shared, std::move(targets), from);
}

// Reads eight bytes, most significant first: a value ending in 03 E9 with zeros before it is 3 *
// 256 + 233 = 1001. With seqnoStart_ at 1000 and three messages published, 1001 to 1003 are ours,
// while 1000 and 1004 are not.
bool Router::isOwnSeqno(const Bytes& seqno) const {
  if (seqno.size() != 8) return false;
  std::uint64_t value = 0;
  for (auto byte : seqno) value = value << 8 | byte;
  return value > seqnoStart_ && value <= seqno_;
}

// Each matching subscription gets its own copy, and once only, even if the message names its topic
// twice. A full queue loses the message for that subscription alone.
void Router::deliverLocally(const Message& message, const PeerId& receivedFrom) {
  for (const auto& [id, subscription] : subscriptions_) {
    if (!carriesTopic(message, subscription.topic)) continue;
    ReceivedMessage received{message.from.value_or(Bytes{}), message.data.value_or(Bytes{}),
                             message.seqno.value_or(Bytes{}), message.topics, receivedFrom};
    if (subscription.sink->offer(std::move(received))) {
      ++stats_.delivered;
    } else {
      ++stats_.droppedDeliveries;
    }
  }
}

std::size_t Router::sendMessage(const SharedMessage& message, Targets targets,
                                const PeerId& source) {
  // Compares the IDs behind the pointers, not the addresses: a peer in the meshes of two topics
  // appears through two pointers and would otherwise be sent the message twice.
  const auto byId = [](const PeerId* a, const PeerId* b) { return *a < *b; };
  const auto sameId = [](const PeerId* a, const PeerId* b) { return *a == *b; };
  std::sort(targets.begin(), targets.end(), byId);
  targets.erase(std::unique(targets.begin(), targets.end(), sameId), targets.end());
  std::size_t sent = 0;
  for (const PeerId* target : targets) {
    const PeerId& peer = *target;
    // Neither the peer that gave us the message nor its author needs it back.
    if (peer == source || peer.bytes() == message->message().from) continue;
    auto found = peers_.find(peer);
    if (found == peers_.end() || !found->second.sendable) continue;
    outgoingTo(peer).messages.push_back(message);
    ++sent;
  }
  // Counts the peers it was queued for. publish() keeps a message for later when this is zero.
  return sent;
}

// ---- local subscriptions and publishing ------------------------------------

Result<Router::SubscriptionId> Router::subscribe(const std::string& topic,
                                                 std::shared_ptr<MessageSink> sink, Time now) {
  if (auto valid = checkTopic(topic); !valid) return valid.error();
  if (!sink) return makeError("subscription without a queue");
  const SubscriptionId id = nextSubscription_++;
  subscriptions_[id] = LocalSubscription{topic, std::move(sink)};
  // Only the first subscription to a topic joins it. The entry in mesh_ marks the topic as joined
  // even when the mesh has no peers.
  if (!mesh_.contains(topic)) join(topic, now);
  return id;
}

void Router::unsubscribe(SubscriptionId subscription, Time now) {
  auto found = subscriptions_.find(subscription);
  if (found == subscriptions_.end()) return;
  // Copied, because the entry that owns the string is erased on the next line.
  const std::string topic = found->second.topic;
  subscriptions_.erase(found);
  const bool stillWanted =
      std::any_of(subscriptions_.begin(), subscriptions_.end(),
                  [&topic](const auto& entry) { return entry.second.topic == topic; });
  if (!stillWanted) leave(topic, now);
}

// Announces the topic to each peer we can send to, then builds the mesh from the fanout first and
// random peers after that. With d at 6 and a fanout of 4, one of them backed off, 3 are kept and
// up to 3 more are picked.
void Router::join(const std::string& topic, Time now) {
  for (const auto& [peer, state] : peers_) {
    if (state.sendable) outgoing(peer).subscriptions.push_back({true, topic});
  }
  PeerSet mesh;
  if (auto fanout = fanout_.find(topic); fanout != fanout_.end()) {
    for (const auto& peer : fanout->second) {
      if (!isBackedOff(peer, topic, now)) mesh.insert(peer);
    }
    fanout_.erase(fanout);
    lastPublished_.erase(topic);
  }
  if (mesh.size() < config_.d) {
    auto candidates = topicGossipPeers(topic, [&](const PeerId& peer) {
      return !mesh.contains(peer) && !isBackedOff(peer, topic, now);
    });
    for (auto& peer : pickRandom(std::move(candidates), config_.d - mesh.size())) {
      mesh.insert(std::move(peer));
    }
  }
  for (const auto& peer : mesh) outgoing(peer).control.graft.push_back({topic});
  // Stored even when empty, since the key is what marks us as subscribed. The GRAFTs are queued
  // before the set is moved away.
  mesh_[topic] = std::move(mesh);
}

// Everyone we can send to hears that we unsubscribed, but only mesh members get a PRUNE. The
// back-off recorded for them keeps a quick rejoin from sending a GRAFT to a peer we have just
// pruned.
void Router::leave(const std::string& topic, Time now) {
  for (const auto& [peer, state] : peers_) {
    if (state.sendable) outgoing(peer).subscriptions.push_back({false, topic});
  }
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end()) return;
  for (const auto& peer : mesh->second) {
    outgoing(peer).control.prune.push_back(makePrune(peer, topic));
    addBackoff(peer, topic, now + config_.pruneBackoff);
  }
  mesh_.erase(mesh);
}

// Signs and records the message, delivers it locally, then picks the peers. It succeeds even if no
// peer can take it now: the message is then kept for the first that can.
Result<Bytes> Router::publish(const std::string& topic, Bytes data, Time now) {
  if (auto valid = checkTopic(topic); !valid) return valid.error();
  if (data.size() > config_.maxRpcSize) return makeError("message larger than 1 MiB");
  // Signed with the next number, but seqno_ moves only after all checks have passed. A publish
  // that fails uses up no number, and isOwnSeqno() does not count it as ours.
  auto signedMessage = signMessage(identity_, localPeer_, std::move(data), seqno_ + 1, {topic});
  if (!signedMessage) return signedMessage.error();
  const auto shared = std::make_shared<const OutgoingMessage>(std::move(*signedMessage));
  // The author, sequence number, signature and topic add to the data, so a payload just within the
  // limit can still give a frame over it. An empty frame signals that.
  if (shared->frame(config_.maxRpcSize).empty()) return makeError("message larger than 1 MiB");
  ++seqno_;
  const Bytes& id = shared->id();
  // Recorded as seen so that copies coming back from peers are dropped as duplicates.
  seen_.add(id, now);
  cache_.put(shared);
  deliverLocally(shared->message(), localPeer_);

  Targets targets;
  const auto members = topicPeers_.find(topic);
  // Publishing without a subscription goes through a fanout: up to d gossip peers chosen at the
  // first publish and used again for later ones. Each publish renews lastPublished_.
  if (!mesh_.contains(topic)) {
    lastPublished_[topic] = now;
    if (!fanout_.contains(topic)) {
      auto chosen =
          pickRandom(topicGossipPeers(topic, [](const PeerId&) { return true; }), config_.d);
      fanout_[topic] = PeerSet(chosen.begin(), chosen.end());
    }
  }
  // With floodPublish every known member of the topic is a target, not just the mesh or fanout.
  // sendMessage() leaves out those without a stream from us.
  if (config_.floodPublish) {
    if (members != topicPeers_.end()) addAll(members->second, targets);
  } else {
    addFloodPeers(topic, targets);
    const auto mesh = mesh_.find(topic);
    // Both choices refer to stored sets and not to a temporary, so the pointers stay good until
    // sendMessage() has used them. Without a mesh the fanout entry exists, as it was made above if
    // missing.
    addAll(mesh != mesh_.end() ? mesh->second : fanout_[topic], targets);
  }
  if (sendMessage(shared, std::move(targets), localPeer_) == 0) keepUnsent(shared, now);
  return id;
}

void Router::keepUnsent(SharedMessage message, Time now) {
  const std::size_t bytes = message->message().data.value_or(Bytes{}).size();
  unsentBytes_ += bytes;
  unsent_.push_back({std::move(message), bytes, now});
  // The oldest go first: with maxUnsent at 3, a fourth message pushes out the first. A message
  // that alone exceeds maxUnsentBytes is dropped as well, which leaves the queue empty and the
  // byte count at zero.
  while (unsent_.size() > config_.maxUnsent || unsentBytes_ > config_.maxUnsentBytes) {
    unsentBytes_ -= unsent_.front().bytes;
    unsent_.pop_front();
    ++stats_.unsentDropped;
  }
}

void Router::sendUnsent(const PeerId& peer, const std::string& topic) {
  // The first peer that can take a message starts it on its way through the
  // network, as a publish would have; it is ours no longer to keep.
  std::erase_if(unsent_, [&](Unsent& unsent) {
    // Refers into the message, so it must not be used once the message is moved on below. The size
    // comes from the separate bytes field for the same reason.
    const Message& message = unsent.message->message();
    if (!carriesTopic(message, topic) || message.from == peer.bytes()) return false;
    outgoingTo(peer).messages.push_back(std::move(unsent.message));
    unsentBytes_ -= unsent.bytes;
    ++stats_.unsentSent;
    return true;
  });
}

void Router::expireUnsent(Time now) {
  // Messages are appended in the order of publishing, so the oldest is in front and the loop can
  // end at the first one still young enough.
  while (!unsent_.empty() && now - unsent_.front().published >= config_.seenTtl) {
    unsentBytes_ -= unsent_.front().bytes;
    unsent_.pop_front();
    ++stats_.unsentDropped;
  }
}

// Hands over all pending RPCs and starts afresh. Those for peers that are gone or cannot be sent
// to are discarded with the rest, not held back for a later stream.
std::vector<OutgoingRpc> Router::takeOutgoing() {
  std::vector<OutgoingRpc> out;
  for (auto& [peer, pending] : outgoing_) {
    auto found = peers_.find(peer);
    if (pending.empty() || found == peers_.end() || !found->second.sendable) continue;
    out.push_back(std::move(pending));
  }
  outgoing_.clear();
  return out;
}

// ---- inspection --------------------------------------------------------------

std::vector<PeerId> Router::meshPeers(const std::string& topic) const {
  auto found = mesh_.find(topic);
  if (found == mesh_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<PeerId> Router::fanoutPeers(const std::string& topic) const {
  auto found = fanout_.find(topic);
  if (found == fanout_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<std::string> Router::peerTopics(const PeerId& peer) const {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return {};
  return {found->second.topics.begin(), found->second.topics.end()};
}

// The end time itself is already free: with a back-off until 60, a GRAFT is barred at 59 and
// allowed at 60. An entry whose time has passed therefore does no harm while it is still in the
// map.
bool Router::isBackedOff(const PeerId& peer, const std::string& topic, Time now) const {
  auto byTopic = backoff_.find(topic);
  if (byTopic == backoff_.end()) return false;
  auto until = byTopic->second.find(peer);
  return until != byTopic->second.end() && now < until->second;
}

}  // namespace p2p::pubsub
