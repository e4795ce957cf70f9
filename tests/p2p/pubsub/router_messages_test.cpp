// Messages through the router: signing and sequence numbers, local delivery,
// duplicate suppression, our own messages (and those published before any
// peer could take them), signature checks, floodsub peers and the bounded
// subscription queue.
#include <gtest/gtest.h>

#include <functional>

#include "router_fixture.hpp"

namespace p2p::pubsub::testing {
namespace {

using RouterMessages = RouterFixture;

TEST_F(RouterMessages, PublishSignsSequencesAndDeliversLocally) {
  auto sink = subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  ASSERT_TRUE(router().publish("t", toBytes("first"), now_).ok());
  ASSERT_TRUE(router().publish("t", toBytes("second"), now_).ok());
  EXPECT_EQ(router().lastSeqno(), kSeqnoStart + 2);

  auto sent = outgoingByPeer(router());
  ASSERT_EQ(sent[peer.id].messages.size(), 2u);
  const Message& wire = sent[peer.id].messages[0];
  EXPECT_TRUE(verifyMessage(wire).ok());
  EXPECT_EQ(wire.from, self_.id.bytes());
  EXPECT_EQ(wire.seqno, encodeSeqno(kSeqnoStart + 1));
  EXPECT_EQ(wire.topics, std::vector<std::string>{"t"});
  EXPECT_FALSE(wire.key.has_value());  // Ed25519 IDs embed the key

  auto local = sink->drain();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].data, toBytes("first"));
  EXPECT_EQ(local[1].seqno, encodeSeqno(kSeqnoStart + 2));
  EXPECT_EQ(local[0].from, self_.id.bytes());
  EXPECT_EQ(local[0].receivedFrom, self_.id);
}

// A node that publishes before it has heard its first peer's subscriptions
// (its announcement, a second after it started on a busy machine): the
// message waits for the first peer of its topic instead of going nowhere.
TEST_F(RouterMessages, OwnMessagePublishedBeforeAnyPeerGoesToTheFirstPeerOfItsTopic) {
  for (const bool subscribedBeforeOurStream : {false, true}) {
    SCOPED_TRACE(subscribedBeforeOurStream ? "its subscription came first" : "our stream came first");
    start();
    subscribe("t");
    ASSERT_TRUE(router().publish("t", toBytes("early"), now_).ok());
    EXPECT_TRUE(router().takeOutgoing().empty());
    // A peer of another topic does not take it.
    auto other = addTopicPeersKeepingRpcs(1, "u").peers[0];

    const TestPeer first = makePeer();
    if (subscribedBeforeOurStream) receive(first, Rpc{{{true, "t"}}, {}, {}});
    router().addPeer(first.id, PeerProtocol::kGossipsubV11, false, now_);
    if (!subscribedBeforeOurStream) receive(first, Rpc{{{true, "t"}}, {}, {}});
    auto sent = outgoingByPeer(router());
    ASSERT_EQ(messagesTo(sent, first.id), 1u);
    EXPECT_EQ(sent[first.id].messages[0].data, toBytes("early"));
    EXPECT_TRUE(verifyMessage(sent[first.id].messages[0]).ok());
    EXPECT_EQ(messagesTo(sent, other.id), 0u);

    // It is on its way: the next peer hears it from the network, not from us.
    auto second = addTopicPeersKeepingRpcs(1, "t");
    EXPECT_EQ(messagesTo(second.sent, second.peers[0].id), 0u);
    EXPECT_EQ(router().stats().unsentSent, 1u);
  }
}

TEST_F(RouterMessages, OwnMessagesNoPeerTookAreDroppedAfterTheSeenTimeOrBeyondTheBound) {
  RouterConfig config;
  config.maxUnsent = 2;
  start(config);
  subscribe("t");
  for (const char* line : {"one", "two", "three"}) {
    ASSERT_TRUE(router().publish("t", toBytes(line), now_).ok());
  }
  EXPECT_EQ(router().stats().unsentDropped, 1u);  // the oldest
  heartbeatAt(config.seenTtl - 1s);
  auto early = addTopicPeersKeepingRpcs(1, "t");
  ASSERT_EQ(messagesTo(early.sent, early.peers[0].id), 2u);
  EXPECT_EQ(early.sent[early.peers[0].id].messages[0].data, toBytes("two"));

  start(config);
  now_ = at(0ms);
  subscribe("t");
  ASSERT_TRUE(router().publish("t", toBytes("late"), now_).ok());
  heartbeatAt(config.seenTtl);
  EXPECT_EQ(router().stats().unsentDropped, 1u);
  auto late = addTopicPeersKeepingRpcs(1, "t");
  EXPECT_EQ(messagesTo(late.sent, late.peers[0].id), 0u);
}

TEST_F(RouterMessages, PublishRefusesWhatWouldNotFitOneRpc) {
  EXPECT_FALSE(router().publish("t", Bytes(kMaxRpcSize, 0), now_).ok());
  EXPECT_FALSE(router().publish("t", Bytes(kMaxRpcSize - 40, 0), now_).ok());
  EXPECT_TRUE(router().publish("t", Bytes(kMaxRpcSize - 300, 0), now_).ok());
  EXPECT_FALSE(router().publish("", toBytes("x"), now_).ok());
  EXPECT_EQ(router().lastSeqno(), kSeqnoStart + 1);
}

// Forwarded once, and not to peers whose own copies came before it left:
// through the RPC, or asked of the router before a copy is decoded.
TEST_F(RouterMessages, ReceivedMessageIsDeliveredOnceAndForwardedOnce) {
  auto sink = subscribe("t");
  auto peers = addTopicPeers(4, "t");
  heartbeatAt(1s);  // all four in the mesh
  router().takeOutgoing();
  auto author = makePeer();
  const Message message = signedBy(author, "t", "hello", 1);

  receiveMessage(peers[0], message);
  receiveMessage(peers[1], message);
  EXPECT_TRUE(router().knownCopy(messageId(message), peers[2].id, now_));
  auto delivered = sink->drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, toBytes("hello"));
  EXPECT_EQ(delivered[0].from, author.id.bytes());
  EXPECT_EQ(delivered[0].receivedFrom, peers[0].id);
  EXPECT_EQ(router().stats().duplicates, 2u);
  EXPECT_EQ(router().stats().forwardsUnneeded, 2u);

  auto sent = outgoingByPeer(router());
  EXPECT_EQ(messagesTo(sent, peers[0].id), 0u);  // not back to its source
  EXPECT_EQ(messagesTo(sent, peers[1].id), 0u);  // nor to those that have it
  EXPECT_EQ(messagesTo(sent, peers[2].id), 0u);
  EXPECT_EQ(messagesTo(sent, peers[3].id), 1u);
  // A copy after it left changes nothing.
  receiveMessage(peers[3], message);
  EXPECT_EQ(router().stats().forwardsUnneeded, 2u);
}

TEST_F(RouterMessages, SeenMessagesAreRememberedForTheSeenTimeAfterTheirLastCopy) {
  auto sink = subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  const auto ttl = router().config().seenTtl;
  const Message message = signedBy(makePeer(), "t", "x", 1);
  const Message other = signedBy(makePeer(), "t", "y", 1);
  receiveMessage(peer, message);
  receiveMessage(peer, other);
  heartbeatAt(ttl - 1s);
  receiveMessage(peer, message);  // a late copy: known, and known for longer
  heartbeatAt(ttl + 1s);
  EXPECT_TRUE(router().hasSeen(messageId(message)));
  EXPECT_FALSE(router().hasSeen(messageId(other)));
  heartbeatAt(2 * ttl - 2s);
  receiveMessage(peer, message);
  EXPECT_EQ(sink->drain().size(), 2u);
  EXPECT_EQ(router().stats().duplicates, 2u);
  heartbeatAt(3 * ttl - 1s);
  EXPECT_FALSE(router().hasSeen(messageId(message)));
}

TEST_F(RouterMessages, NeverForwardsToTheAuthor) {
  subscribe("t");
  auto peers = addTopicPeers(2, "t");
  heartbeatAt(1s);
  router().takeOutgoing();
  TestPeer author = peers[1];
  receiveMessage(peers[0], signedBy(author, "t", "x", 1));
  auto sent = outgoingByPeer(router());
  EXPECT_EQ(messagesTo(sent, peers[1].id), 0u);
}

TEST_F(RouterMessages, OwnMessagesComingBackAreDropped) {
  auto sink = subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  ASSERT_TRUE(router().publish("t", toBytes("mine"), now_).ok());
  auto echo = outgoingByPeer(router())[peer.id].messages.at(0);
  sink->drain();

  receiveMessage(peer, echo);  // our own, seen
  EXPECT_EQ(router().stats().duplicates, 1u);

  // Validly signed with our key but never published by us: someone replays
  // or forges in our name.
  receiveMessage(peer, signedBy(self_, "t", "not mine", kSeqnoStart + 50));
  EXPECT_EQ(router().stats().selfAuthored, 1u);
  EXPECT_TRUE(sink->drain().empty());
  EXPECT_TRUE(outgoingByPeer(router()).empty());

  // Ours, back after its ID was forgotten (it waited in some queue longer
  // than the seen time): dropped like any echo, not taken for a forgery.
  heartbeatAt(router().config().seenTtl + 1s);
  router().takeOutgoing();
  router().takeRejections();
  receiveMessage(peer, echo);
  EXPECT_EQ(router().stats().lateOwn, 1u);
  EXPECT_EQ(router().stats().selfAuthored, 1u);
  EXPECT_TRUE(router().takeRejections().empty());
  EXPECT_TRUE(sink->drain().empty());
  EXPECT_TRUE(outgoingByPeer(router()).empty());
}

struct Bad {
  const char* name;
  std::function<void(Message&)> spoil;
};

TEST_F(RouterMessages, InvalidMessagesAreDroppedWithoutPoisoningTheSeenCache) {
  auto author = makePeer();
  auto other = makePeer();
  const std::vector<Bad> cases{
      {"unsigned", [](Message& m) { m.signature.reset(); }},
      {"bad signature", [](Message& m) { m.data = toBytes("forged"); }},
      {"key of another peer", [&](Message& m) { m.key = other.key.publicKey().marshal(); }},
      {"no seqno", [](Message& m) { m.seqno.reset(); }},
      {"author not a peer ID",
       [](Message& m) {
         m.from = Bytes{1, 2, 3};
       }},
  };
  for (const auto& bad : cases) {
    start();
    auto sink = subscribe("t");
    auto peers = addTopicPeers(2, "t");
    heartbeatAt(1s);
    router().takeOutgoing();
    const Message genuine = signedBy(author, "t", "genuine", 9);
    Message spoiled = genuine;
    bad.spoil(spoiled);

    receiveMessage(peers[0], spoiled);
    EXPECT_TRUE(sink->drain().empty()) << bad.name;
    EXPECT_TRUE(outgoingByPeer(router()).empty()) << bad.name;
    EXPECT_EQ(router().stats().invalid, 1u) << bad.name;

    receiveMessage(peers[0], genuine);
    EXPECT_EQ(sink->drain().size(), 1u) << bad.name;
  }
}

TEST_F(RouterMessages, OffencesAreReportedOncePerKindPeerAndRpc) {
  RouterConfig config;
  config.maxTopicsPerPeer = 3;
  start(config);
  auto sink = subscribe("t");
  auto peers = addTopicPeers(2, "t");
  EXPECT_TRUE(router().takeRejections().empty());

  Rpc flood;
  for (std::uint64_t i = 1; i <= 100; ++i) {
    Message forged = signedBy(makePeer(), "t", "x", i);
    forged.data = toBytes("changed");
    flood.messages.push_back(forged);
    flood.messages.push_back(signedBy(self_, "t", "in our name", kSeqnoStart + 1000 + i));
  }
  for (int i = 0; i < 10; ++i) flood.subscriptions.push_back({true, "u" + std::to_string(i)});
  receive(peers[0], flood);
  receive(peers[1], Rpc{{}, {flood.messages[0]}, {}});

  auto rejections = router().takeRejections();
  ASSERT_EQ(rejections.size(), 4u);
  auto count = [&](const PeerId& peer, Offence offence) {
    return std::count_if(rejections.begin(), rejections.end(), [&](const Rejection& r) {
      return r.peer == peer && r.offence == offence;
    });
  };
  EXPECT_EQ(count(peers[0].id, Offence::kInvalidMessage), 1);
  EXPECT_EQ(count(peers[0].id, Offence::kSelfAuthored), 1);
  EXPECT_EQ(count(peers[0].id, Offence::kTooManyTopics), 1);
  EXPECT_EQ(count(peers[1].id, Offence::kInvalidMessage), 1);
  EXPECT_EQ(router().stats().invalid, 101u);
  EXPECT_EQ(router().stats().selfAuthored, 100u);
  EXPECT_EQ(router().peerTopics(peers[0].id).size(), 3u);  // "t" and two more
  EXPECT_EQ(router().stats().ignoredTopics, 8u);
  EXPECT_TRUE(sink->drain().empty());
  // Already subscribed topics stay; an unsubscription makes room again.
  receive(peers[0], Rpc{{{true, "t"}, {false, "u0"}, {true, "v"}}, {}, {}});
  EXPECT_TRUE(router().takeRejections().empty());
  EXPECT_EQ(router().peerTopics(peers[0].id).size(), 3u);
}

TEST_F(RouterMessages, MessagesForTopicsWeDoNotFollowAreIgnored) {
  auto sink = subscribe("t");
  auto peers = addTopicPeers(2, "u");
  receiveMessage(peers[0], signedBy(makePeer(), "u", "x", 1));
  EXPECT_EQ(router().stats().notSubscribed, 1u);
  EXPECT_TRUE(sink->drain().empty());
  EXPECT_TRUE(outgoingByPeer(router()).empty());
}

TEST_F(RouterMessages, FloodsubPeersGetEveryMessageButNoControl) {
  auto sink = subscribe("t");
  auto gossip = addTopicPeers(12, "t");
  auto flood = addTopicPeers(1, "t", PeerProtocol::kFloodsub)[0];
  heartbeatAt(1s);
  router().takeOutgoing();

  // A message from a gossip peer reaches the floodsub peer though it is in
  // no mesh; one from the floodsub peer is accepted like any other.
  receiveMessage(gossip[0], signedBy(makePeer(), "t", "a", 1));
  receiveMessage(flood, signedBy(makePeer(), "t", "b", 1));
  EXPECT_EQ(sink->drain().size(), 2u);
  auto sent = outgoingByPeer(router());
  EXPECT_EQ(messagesTo(sent, flood.id), 1u);

  // It may not graft, and gets no gossip.
  control(flood, {{}, {}, {{"t"}}, {}});
  EXPECT_FALSE(inMesh("t", flood.id));
  heartbeatAt(2s);
  sent = outgoingByPeer(router());
  EXPECT_TRUE(!sent.contains(flood.id) || sent[flood.id].control.empty());
  EXPECT_FALSE(inMesh("t", flood.id));
}

TEST_F(RouterMessages, FloodsubPeersComingAndGoingStillGetEveryMessage) {
  subscribe("t");
  auto gossip = addTopicPeers(8, "t");
  auto gone = addTopicPeers(1, "t", PeerProtocol::kFloodsub)[0];
  router().removePeer(gone.id);
  // The one floodsub peer left is a gossip peer whose stream reopened as
  // floodsub.
  router().addPeer(gossip[7].id, PeerProtocol::kFloodsub, false);
  heartbeatAt(1s);
  router().takeOutgoing();
  receiveMessage(gossip[0], signedBy(makePeer(), "t", "a", 1));
  auto sent = outgoingByPeer(router());
  EXPECT_EQ(messagesTo(sent, gossip[7].id), 1u);
  EXPECT_EQ(messagesTo(sent, gone.id), 0u);

  // It turns back to gossip; a new floodsub peer arrives.
  router().addPeer(gossip[7].id, PeerProtocol::kGossipsubV11, false);
  auto late = addTopicPeers(1, "t", PeerProtocol::kFloodsub)[0];
  receiveMessage(gossip[0], signedBy(makePeer(), "t", "b", 2));
  sent = outgoingByPeer(router());
  EXPECT_EQ(messagesTo(sent, late.id), 1u);
}

TEST_F(RouterMessages, SubscriptionQueueHolds32AndDropsTheRestWithoutStalling) {
  auto sink = subscribe("t");
  auto peers = addTopicPeers(2, "t");
  heartbeatAt(1s);
  router().takeOutgoing();
  auto author = makePeer();
  for (std::uint64_t i = 1; i <= 40; ++i) {
    receiveMessage(peers[0], signedBy(author, "t", "m" + std::to_string(i), i));
  }
  EXPECT_EQ(sink->inbox().size(), 32u);
  EXPECT_EQ(sink->inbox().dropped(), 8u);
  EXPECT_EQ(router().stats().droppedDeliveries, 8u);
  EXPECT_EQ(router().stats().delivered, 32u);
  // Routing went on for all of them.
  auto sent = outgoingByPeer(router());
  EXPECT_EQ(messagesTo(sent, peers[1].id), 40u);
  // The oldest are kept; the queue takes more once read.
  auto first = sink->inbox().take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, toBytes("m1"));
  receiveMessage(peers[0], signedBy(author, "t", "m41", 41));
  EXPECT_EQ(sink->inbox().size(), 32u);
  EXPECT_EQ(sink->inbox().dropped(), 8u);
}

TEST_F(RouterMessages, SubscriptionQueueIsBoundedByBytesAndHoldsAnAnswerStorm) {
  auto peers = addTopicPeers(1, "t");
  auto author = makePeer();
  // What every node of a large network sends when one node announces itself:
  // thousands of small messages while the reader is busy. The default bounds
  // keep them all.
  const RouterConfig defaults;
  auto roomy = std::make_shared<InboxSink>(defaults.subscriptionQueue,
                                           defaults.subscriptionQueueBytes);
  ASSERT_TRUE(router().subscribe("t", roomy, now_).ok());
  for (std::uint64_t i = 1; i <= 5000; ++i) {
    receiveMessage(peers[0], signedBy(author, "t", "answer " + std::to_string(i), i));
  }
  EXPECT_EQ(roomy->inbox().size(), 5000u);
  EXPECT_EQ(roomy->inbox().dropped(), 0u);

  // A byte budget refuses large messages while small ones still fit.
  start();
  peers = addTopicPeers(1, "t");
  auto tight = std::make_shared<InboxSink>(1000, 3 * 64 * 1024);
  ASSERT_TRUE(router().subscribe("t", tight, now_).ok());
  const std::string big(64 * 1024, 'b');
  for (std::uint64_t i = 1; i <= 5; ++i) {
    receiveMessage(peers[0], signedBy(author, "t", big + std::to_string(i), i));
  }
  receiveMessage(peers[0], signedBy(author, "t", "small", 6));
  EXPECT_EQ(tight->inbox().size(), 3u);  // two big ones and the small one
  EXPECT_EQ(tight->inbox().dropped(), 3u);
  EXPECT_LE(tight->inbox().bytes(), 3u * 64 * 1024);
  while (tight->inbox().take()) {
  }
  EXPECT_EQ(tight->inbox().bytes(), 0u);
}

TEST_F(RouterMessages, EverySubscriptionOfATopicGetsItsCopy) {
  auto one = subscribe("t");
  auto two = subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  receiveMessage(peer, signedBy(makePeer(), "t", "x", 1));
  EXPECT_EQ(one->drain().size(), 1u);
  EXPECT_EQ(two->drain().size(), 1u);
}

TEST_F(RouterMessages, PeerWeCannotAnswerIsHeardButGetsNothing) {
  auto sink = subscribe("t");
  auto listener = makePeer();
  receive(listener, Rpc{{{true, "t"}}, {signedBy(makePeer(), "t", "x", 1)}, {}});
  control(listener, {{}, {}, {{"t"}}, {}});
  EXPECT_EQ(sink->drain().size(), 1u);
  heartbeatAt(1s);
  EXPECT_FALSE(inMesh("t", listener.id));
  EXPECT_TRUE(outgoingByPeer(router()).empty());

  // Once a stream to it is open it hears our topics and may join the mesh.
  router().addPeer(listener.id, PeerProtocol::kGossipsubV11, false);
  EXPECT_EQ(outgoingByPeer(router())[listener.id].subscriptions,
            (std::vector<SubOpts>{{true, "t"}}));
  heartbeatAt(2s);
  EXPECT_TRUE(inMesh("t", listener.id));
}

TEST_F(RouterMessages, FloodPublishSendsOwnMessagesToAllTopicPeersButForwardsOnlyToMesh) {
  subscribe("t");
  auto gossip = addTopicPeers(20, "t");
  auto flood = addTopicPeers(2, "t", PeerProtocol::kFloodsub);
  heartbeatAt(1s);
  router().takeOutgoing();
  ASSERT_TRUE(router().publish("t", toBytes("own"), now_).ok());
  EXPECT_EQ(outgoingByPeer(router()).size(), 22u);

  receiveMessage(gossip[0], signedBy(makePeer(), "t", "theirs", 1));
  auto sent = outgoingByPeer(router());
  std::size_t reached = 0;
  for (const auto& [peer, rpc] : sent) reached += rpc.messages.size();
  const std::size_t meshOthers =
      router().meshPeers("t").size() - (inMesh("t", gossip[0].id) ? 1 : 0);
  EXPECT_EQ(reached, meshOthers + 2);
}

}  // namespace
}  // namespace p2p::pubsub::testing
