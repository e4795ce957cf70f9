// The pubsub router as a deterministic state machine: gossipsub v1.1 (no
// peer scoring) with floodsub peers flooded. It is fed events (peers coming
// and going, RPCs from peers, local subscribe/publish, heartbeats with the
// time) and collects the RPCs to send per peer, which the caller takes with
// takeOutgoing(). No I/O, no clock and no threads of its own; randomness
// comes from a seeded generator.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/pubsub/held_ids.hpp"
#include "p2p/pubsub/message_cache.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/outgoing.hpp"
#include "p2p/pubsub/received_message.hpp"
#include "p2p/pubsub/router_config.hpp"
#include "p2p/pubsub/rpc.hpp"
#include "p2p/pubsub/seen_cache.hpp"

namespace p2p::pubsub {

enum class PeerProtocol { kFloodsub, kGossipsubV10, kGossipsubV11 };

std::optional<PeerProtocol> protocolFromId(std::string_view id);
std::string_view protocolId(PeerProtocol protocol);
// Our protocol IDs in order of preference, limited to those in
// `peerProtocols` (all of ours when that list is empty).
std::vector<std::string> preferredProtocols(const std::vector<std::string>& peerProtocols);

// Input of a peer that the router refused as a breach of the protocol (not
// ordinary gossip such as duplicates), for the caller's log.
enum class Offence {
  kInvalidMessage,  // no author or seqno, or a bad signature or key
  kSelfAuthored,    // a message we have not seen that names us as its author
  kTooManyTopics,   // subscriptions beyond maxTopicsPerPeer
};
std::string_view describe(Offence offence);

struct Rejection {
  PeerId peer;
  Offence offence;
  std::string detail;
};

struct RouterStats {
  std::uint64_t delivered = 0;          // messages handed to local subscriptions
  std::uint64_t droppedDeliveries = 0;  // refused by a full subscription queue
  std::uint64_t duplicates = 0;         // already seen
  std::uint64_t invalid = 0;            // failed the signature or shape checks
  std::uint64_t selfAuthored = 0;       // named us as author, came from a peer
  std::uint64_t lateOwn = 0;            // ours, back after its ID was forgotten
  std::uint64_t notSubscribed = 0;      // for no topic of ours
  std::uint64_t ignoredTopics = 0;      // subscriptions beyond a peer's limit
  std::uint64_t unsentSent = 0;         // ours, sent once a peer could take them
  std::uint64_t unsentDropped = 0;      // ours, no peer within seenTtl or over a bound
  std::uint64_t forwardsUnneeded = 0;   // not sent to a peer that sent it to us meanwhile
  std::uint64_t gossipIdsReceived = 0;  // message IDs in IHAVEs from peers
  std::uint64_t gossipIdsSent = 0;      // message IDs in our IHAVEs
  std::uint64_t gossipIdsHeld = 0;      // left out: the peer announced, wrote or was told them
};

class Router {
 public:
  using SubscriptionId = std::uint64_t;

  // `seqnoStart`: the first published message carries seqnoStart + 1.
  Router(RouterConfig config, PrivateKey identity, std::uint64_t seqnoStart,
         std::uint64_t randomSeed);

  const PeerId& localPeer() const { return localPeer_; }
  const RouterConfig& config() const { return config_; }

  // A peer we can now send to, over a stream of `protocol`; `outbound` when
  // our connection to it is one we dialled. Says hello with our topics, and
  // grafts it at once into meshes of ours below dLow that it is known to
  // subscribe to (`now` is for back-off checks; the default counts every
  // back-off as running).
  void addPeer(const PeerId& peer, PeerProtocol protocol, bool outbound, Time now = Time{});
  void removePeer(const PeerId& peer);
  // Our stream to the peer is gone while its own stream to us may still
  // speak: nothing more is sent to it (it leaves every mesh and fanout, what
  // waited for it is dropped) until addPeer, but what it told us (its
  // topics) is kept, since it has not said otherwise.
  void suspendPeer(const PeerId& peer);
  // An RPC read from one of the peer's streams. Peers not added (yet) are
  // listened to for subscriptions and messages but get nothing back.
  void handleRpc(const PeerId& from, Rpc rpc, Time now);
  // Whether a message with this ID (from bytes + seqno bytes) was seen: a
  // reader may ask before decoding a message, and leave out the copies that
  // would be duplicates. A known ID counts as a duplicate and its time starts
  // again, as handleRpc would do with the copy.
  // A copy from `from` also shows that `from` has the message: if it still
  // waits to be sent there, it is not sent.
  bool knownCopy(ByteView messageId, const PeerId& from, Time now);

  Result<SubscriptionId> subscribe(const std::string& topic, std::shared_ptr<MessageSink> sink,
                                   Time now);
  void unsubscribe(SubscriptionId subscription, Time now);
  // Signs and sends a message of ours; it is delivered to our own
  // subscriptions of the topic too. Returns its message ID. With no peer to
  // send it to, it waits for the first peer of its topic (RouterConfig::
  // maxUnsent).

  Result<Bytes> publish(const std::string& topic, Bytes data, Time now);

  void heartbeat(Time now);

  // How a received message's author and signature are checked; by default
  // verifyMessage(). A simulation that runs thousands of routers in one
  // process puts in a check that verifies each distinct message once.
  using MessageCheck = std::function<Status(const Message&, AuthorKeys&)>;
  void setMessageCheck(MessageCheck check) { check_ = std::move(check); }

  // What was collected for each peer since the last call, one entry per peer.
  std::vector<OutgoingRpc> takeOutgoing();
  // Offences since the last call: the first of each kind per peer and RPC
  // (one RPC with a thousand bad messages gives one).
  std::vector<Rejection> takeRejections() { return std::exchange(rejections_, {}); }

  // Inspection.
  std::vector<PeerId> meshPeers(const std::string& topic) const;
  std::vector<PeerId> fanoutPeers(const std::string& topic) const;
  std::vector<std::string> peerTopics(const PeerId& peer) const;
  bool isSubscribed(const std::string& topic) const { return mesh_.contains(topic); }
  bool isBackedOff(const PeerId& peer, const std::string& topic, Time now) const;
  bool hasSeen(ByteView messageId) const { return seen_.contains(messageId); }
  const MessageCache& messageCache() const { return cache_; }
  const RouterStats& stats() const { return stats_; }
  std::uint64_t lastSeqno() const { return seqno_; }

 private:
  struct PeerState {
    bool sendable = false;
    PeerProtocol protocol = PeerProtocol::kGossipsubV11;
    bool outbound = false;
    std::set<std::string> topics;
    std::size_t ihaveMessages = 0;  // this heartbeat
    std::size_t askedIds = 0;       // this heartbeat
    // IDs it announced to us or was told of: left out of later gossip to it.
    HeldIds held;
    // Topics the peer grafted us in before our stream to it was open.
    std::map<std::string, Time> earlyGrafts;
  };
  struct LocalSubscription {
    std::string topic;
    std::shared_ptr<MessageSink> sink;
  };
  using PeerSet = std::set<PeerId>;

  Status checkTopic(const std::string& topic) const;
  bool isGossipPeer(const PeerId& peer) const;
  bool isFloodPeer(const PeerId& peer) const;
  // Peers a message goes to, pointing into the router's own sets: read
  // before those change, with no copy of an ID per peer and message.
  using Targets = std::vector<const PeerId*>;
  static void addAll(const PeerSet& peers, Targets& targets);
  // The floodsub peers among the topic's peers, added to `targets`.
  void addFloodPeers(const std::string& topic, Targets& targets) const;
  // What goes to `peer` alone (subscriptions, control), and all of it.
  Rpc& outgoing(const PeerId& peer) { return outgoingTo(peer).rpc; }
  OutgoingRpc& outgoingTo(const PeerId& peer);

  void reject(const PeerId& peer, Offence offence, std::string detail);
  void handleSubscription(const PeerId& from, PeerState& state, const SubOpts& sub, Time now);
  // A gossip peer joining a topic of ours whose mesh is below dLow is
  // grafted now rather than at the next heartbeat: what we forward before
  // then would otherwise reach it through neither the mesh nor gossip (a
  // heartbeat that grafts a peer gossips only to peers outside the mesh).
  void graftIfMeshLow(const PeerId& peer, const std::string& topic, Time now);
  void handleMessage(const PeerId& from, Message&& message, Time now);
  void deliverLocally(const Message& message, const PeerId& receivedFrom);
  // A copy came from `peer`: what waits to go to it of that message stays.
  void peerHasMessage(const PeerId& peer, ByteView messageId);
  // Whether `seqno` is one our publishing has used.
  bool isOwnSeqno(const Bytes& seqno) const;
  // Returns the number of peers it went to.
  // A peer named more than once gets the message once.
  std::size_t sendMessage(const SharedMessage& message, Targets targets, const PeerId& source);
  // Our messages that went to no peer: kept, and sent to `peer` once it can
  // take them in their topic.
  void keepUnsent(SharedMessage message, Time now);
  void sendUnsent(const PeerId& peer, const std::string& topic);
  void expireUnsent(Time now);

  void join(const std::string& topic, Time now);
  void leave(const std::string& topic, Time now);

  std::vector<Bytes> handleIHave(PeerState& state, const std::vector<ControlIHave>& ihave);
  void handleIWant(const PeerId& from, const std::vector<ControlIWant>& iwant);
  void handleGraft(const PeerId& from, const PeerState& state,
                   const std::vector<ControlGraft>& graft, Time now);
  void handlePrune(const PeerId& from, const std::vector<ControlPrune>& prune, Time now);
  ControlPrune makePrune(const PeerId& peer, const std::string& topic) const;
  void addBackoff(const PeerId& peer, const std::string& topic, Time until);

  void maintainMesh(const std::string& topic, PeerSet& mesh, Time now);
  void maintainFanout(Time now);
  void emitGossip(const std::string& topic, const PeerSet& exclude);
  // Gossipsub peers we can send to in `topic`, for which `keep` holds.
  std::vector<const PeerId*> topicGossipPeers(const std::string& topic,
                                       const std::function<bool(const PeerId&)>& keep) const;
  // `count` of them at random (all if fewer), as copies.
  std::vector<PeerId> pickRandom(std::vector<const PeerId*> candidates, std::size_t count);

  RouterConfig config_;
  PrivateKey identity_;
  PeerId localPeer_;
  std::uint64_t seqnoStart_;
  std::uint64_t seqno_;
  std::mt19937_64 random_;

  std::map<PeerId, PeerState> peers_;
  // Peers in peers_ that speak floodsub: while there are none (a network of
  // gossip peers), forwarding skips looking each topic peer up.
  std::size_t floodPeers_ = 0;
  std::map<std::string, PeerSet> topicPeers_;  // topic -> peers subscribed to it
  std::map<std::string, PeerSet> mesh_;        // one entry per topic we subscribe to
  std::map<std::string, PeerSet> fanout_;      // topics we publish to only
  std::map<std::string, Time> lastPublished_;  // fanout topics
  struct Unsent {
    SharedMessage message;
    std::size_t bytes;
    Time published;
  };
  std::deque<Unsent> unsent_;
  std::size_t unsentBytes_ = 0;
  std::map<std::string, std::map<PeerId, Time>> backoff_;

  SubscriptionId nextSubscription_ = 1;
  std::map<SubscriptionId, LocalSubscription> subscriptions_;

  SeenCache seen_;
  MessageCache cache_;
  AuthorKeys authorKeys_;
  MessageCheck check_;
  std::map<PeerId, OutgoingRpc> outgoing_;
  std::vector<Rejection> rejections_;
  RouterStats stats_;
};

}  // namespace p2p::pubsub
