// The gossipsub mesh: joining, bounds kept by the heartbeat, GRAFT/PRUNE with
// back-off, fanout, and IHAVE/IWANT gossip.
#include <gtest/gtest.h>

#include <set>

#include "router_fixture.hpp"

namespace p2p::pubsub::testing {
namespace {

using RouterMesh = RouterFixture;

// Drives the router with subscriptions, control messages and heartbeats at chosen times, and
// checks mesh, fanout, back-off and gossip both in its state and in the RPCs it queues. The usual
// path is to add peers, discard the set-up RPCs with takeOutgoing(), act, and then read
// outgoingByPeer(); reading empties the queue, so the order of these steps matters. The braces
// given to control() hold IHAVE, IWANT, GRAFT and PRUNE in that order. Calling start() within a
// test begins again with a fresh router. The expected numbers rest on a mesh target D of 6, a
// lower bound dLow of 5 and an outbound quota of 2.
TEST_F(RouterMesh, JoinGraftsDPeersAndAnnouncesToEveryone) {
  auto gossip = addTopicPeers(10, "t");
  auto flood = addTopicPeers(1, "t", PeerProtocol::kFloodsub);
  subscribe("t");
  auto sent = outgoingByPeer(router());
  // Ten gossip peers and one floodsub peer all hear the subscription, 10 + 1 = 11 RPCs, but only
  // six of these carry a GRAFT as well.
  ASSERT_EQ(sent.size(), 11u);
  std::size_t grafted = 0;
  for (const auto& [peer, rpc] : sent) {
    EXPECT_EQ(rpc.subscriptions, (std::vector<SubOpts>{{true, "t"}}));
    grafted += hasGraft(rpc, "t") ? 1 : 0;
  }
  EXPECT_EQ(grafted, 6u);
  EXPECT_EQ(router().meshPeers("t").size(), 6u);
  EXPECT_TRUE(sent[flood[0].id].control.empty());
  EXPECT_FALSE(inMesh("t", flood[0].id));
}

TEST_F(RouterMesh, NewPeerHearsOurTopics) {
  subscribe("a");
  subscribe("b");
  // Clears the queue before the peer exists, so what it hears below can only have been queued by
  // addPeer().
  router().takeOutgoing();
  auto peer = makePeer();
  router().addPeer(peer.id, PeerProtocol::kGossipsubV11, false);
  auto sent = outgoingByPeer(router());
  EXPECT_EQ(sent[peer.id].subscriptions, (std::vector<SubOpts>{{true, "a"}, {true, "b"}}));
}

// Nine peers: five are grafted on subscribing, then three of them prune us, which leaves 2 in the
// mesh, 3 in back-off and 4 free. Reaching D takes 2 + 4 = 6, so the heartbeat has to graft every
// free peer.
TEST_F(RouterMesh, HeartbeatFillsAThinMeshUpToD) {
  subscribe("t");
  auto peers = addTopicPeers(9, "t");  // dLow of them grafted as they subscribed
  ASSERT_EQ(router().meshPeers("t").size(), 5u);
  // Three leave our mesh: it is thin, with four candidates left.
  std::size_t left = 0;
  for (const auto& peer : peers) {
    if (left < 3 && inMesh("t", peer.id)) {
      // The PRUNE takes the peer out of our mesh and also starts its back-off, so the heartbeat
      // cannot simply graft it again.
      control(peer, {{}, {}, {}, {{"t", {}, std::nullopt}}});
      ++left;
    }
  }
  ASSERT_EQ(router().meshPeers("t").size(), 2u);
  // Leaves only the heartbeat's own GRAFTs to be counted.
  router().takeOutgoing();
  heartbeatAt(1s);
  EXPECT_EQ(router().meshPeers("t").size(), 6u);
  std::size_t grafts = 0;
  for (const auto& [peer, rpc] : outgoingByPeer(router())) grafts += hasGraft(rpc, "t") ? 1 : 0;
  EXPECT_EQ(grafts, 4u);

  // With fewer candidates than D it takes what there is.
  start();
  subscribe("t");
  addTopicPeers(3, "t");
  heartbeatAt(2s);
  EXPECT_EQ(router().meshPeers("t").size(), 3u);
}

TEST_F(RouterMesh, PeerJoiningAThinMeshIsGraftedAtOnce) {
  subscribe("t");
  router().takeOutgoing();
  // Below dLow every new gossip subscriber is grafted with its subscription,
  // so what we forward next reaches it through the mesh.
  auto first = addTopicPeersKeepingRpcs(5, "t");
  for (const auto& peer : first.peers) {
    EXPECT_TRUE(inMesh("t", peer.id));
    EXPECT_TRUE(hasGraft(first.sent[peer.id], "t"));
  }
  auto author = makePeer();
  auto later = addTopicPeersKeepingRpcs(1, "t");  // mesh at dLow: left to the heartbeat
  EXPECT_FALSE(inMesh("t", later.peers[0].id));
  EXPECT_FALSE(hasGraft(later.sent[later.peers[0].id], "t"));
  // The sender is outside the mesh, so all five mesh peers are due a copy. Had one of them sent
  // it, that one would get nothing back.
  receiveMessage(later.peers[0], signedBy(author, "t", "hello", 1));
  auto sent = outgoingByPeer(router());
  for (const auto& peer : first.peers) EXPECT_EQ(messagesTo(sent, peer.id), 1u);

  // Floodsub peers and peers in back-off are not grafted.
  start();
  subscribe("t");
  auto flood = addTopicPeersKeepingRpcs(1, "t", PeerProtocol::kFloodsub);
  EXPECT_FALSE(inMesh("t", flood.peers[0].id));
  auto pruner = makePeer();
  router().addPeer(pruner.id, PeerProtocol::kGossipsubV11, false, now_);
  // The PRUNE comes before the subscription, so the back-off is already running when the empty
  // mesh would otherwise have the peer grafted at once.
  control(pruner, {{}, {}, {}, {{"t", {}, std::nullopt}}});
  receive(pruner, Rpc{{{true, "t"}}, {}, {}});
  EXPECT_FALSE(inMesh("t", pruner.id));

  // A subscription heard before our stream is open counts once it opens.
  auto early = makePeer();
  receive(early, Rpc{{{true, "t"}}, {}, {}});
  EXPECT_FALSE(inMesh("t", early.id));
  router().addPeer(early.id, PeerProtocol::kGossipsubV11, false, now_);
  // No heartbeat runs in between, so addPeer() itself must have acted on the remembered
  // subscription.
  EXPECT_TRUE(inMesh("t", early.id));
}

TEST_F(RouterMesh, HeartbeatPrunesAnOversizedMeshToDKeepingOutboundQuota) {
  // Several seeds, since the survivors are chosen at random.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    RouterConfig config;
    config.dHigh = 12;  // as many peers as gossipsub's common bound lets graft
    start(config, seed);
    subscribe("t");
    auto inbound = addTopicPeers(12, "t");
    auto outbound = addTopicPeers(2, "t", PeerProtocol::kGossipsubV11, true);
    // Inbound peers graft first, filling the mesh to dHigh = 12; the two outbound ones are then
    // let in past the bound, which makes 14. In the other order the last two inbound peers would
    // be refused.
    for (const auto& peer : inbound) control(peer, {{}, {}, {{"t"}}, {}});
    for (const auto& peer : outbound) control(peer, {{}, {}, {{"t"}}, {}});
    ASSERT_EQ(router().meshPeers("t").size(), 14u);
    router().takeOutgoing();

    heartbeatAt(1s);
    const auto mesh = router().meshPeers("t");
    EXPECT_EQ(mesh.size(), 6u) << "seed " << seed;
    // Both outbound peers must survive, because the quota is two and there are only two. The other
    // four places go to inbound peers.
    EXPECT_EQ(outboundIn(mesh, outbound), 2u) << "seed " << seed;
    auto sent = outgoingByPeer(router());
    std::size_t pruned = 0;
    for (const auto& peer : inbound) {
      if (inMesh("t", peer.id)) continue;
      // The pointer leads into an element of sent, which is a std::map, so indexing other peers
      // later does not invalidate it. A peer without an RPC gets an empty one here and fails the
      // null check.
      const ControlPrune* prune = findPrune(sent[peer.id], "t");
      ASSERT_NE(prune, nullptr);
      EXPECT_EQ(prune->backoffSeconds, 60u);
      EXPECT_TRUE(prune->peers.empty());
      EXPECT_TRUE(router().isBackedOff(peer.id, "t", now_));
      ++pruned;
    }
    // Twelve inbound peers less the four that stay. The count also proves that the checks in the
    // loop ran.
    EXPECT_EQ(pruned, 12u - 4u);
  }
}

// Six inbound peers already make a mesh of size D, so it is not thin, yet the heartbeat adds
// outbound peers up to the quota: 6 + 2 = 8, and the third outbound peer stays out.
TEST_F(RouterMesh, HeartbeatGraftsOutboundPeersUntilTheQuotaIsMet) {
  subscribe("t");
  auto inbound = addTopicPeers(6, "t");
  // Only five were grafted on subscribing; the sixth gets in by its own GRAFT. The mesh is then
  // past dLow, so the outbound peers that follow are not grafted before the heartbeat.
  for (const auto& peer : inbound) control(peer, {{}, {}, {{"t"}}, {}});
  auto outbound = addTopicPeers(3, "t", PeerProtocol::kGossipsubV11, true);
  router().takeOutgoing();
  heartbeatAt(1s);
  const auto mesh = router().meshPeers("t");
  EXPECT_EQ(mesh.size(), 8u);
  EXPECT_EQ(outboundIn(mesh, outbound), 2u);
}

// A GRAFT for a topic we do not follow gets silence, while one refused for mesh size or back-off
// gets a PRUNE. Both the answer and the resulting mesh are checked.
TEST_F(RouterMesh, GraftIsAcceptedOrRefusedByTopicBackoffAndMeshSize) {
  subscribe("t");
  const std::size_t dHigh = router().config().dHigh;
  auto full = addTopicPeers(dHigh, "t");
  // Peers beyond dLow are not grafted on subscribing, so they have to ask; together they bring the
  // mesh to exactly dHigh.
  for (const auto& peer : full) control(peer, {{}, {}, {{"t"}}, {}});
  ASSERT_EQ(router().meshPeers("t").size(), dHigh);
  router().takeOutgoing();

  // Unknown topic: ignored, no answer.
  auto stranger = addTopicPeers(1, "t")[0];
  control(stranger, {{}, {}, {{"other"}}, {}});
  EXPECT_TRUE(outgoingByPeer(router()).empty());

  // Mesh at Dhi: an inbound peer is turned away, an outbound one let in.
  control(stranger, {{}, {}, {{"t"}}, {}});
  auto sent = outgoingByPeer(router());
  ASSERT_NE(findPrune(sent[stranger.id], "t"), nullptr);
  EXPECT_FALSE(inMesh("t", stranger.id));
  auto outbound = addTopicPeers(1, "t", PeerProtocol::kGossipsubV11, true)[0];
  control(outbound, {{}, {}, {{"t"}}, {}});
  EXPECT_TRUE(inMesh("t", outbound.id));

  // Refused peer is now backed off: even with room, its GRAFT is pruned.
  start();
  subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  control(peer, {{}, {}, {}, {{"t", {}, std::nullopt}}});  // it prunes us
  EXPECT_TRUE(router().isBackedOff(peer.id, "t", now_));
  control(peer, {{}, {}, {{"t"}}, {}});
  EXPECT_FALSE(inMesh("t", peer.id));
  auto answer = outgoingByPeer(router());
  // The mesh is empty here, so size cannot be the reason for this PRUNE; only the back-off can.
  EXPECT_NE(findPrune(answer[peer.id], "t"), nullptr);
}

TEST_F(RouterMesh, ControlThatComesBeforeOurStreamIsOpenStillCounts) {
  subscribe("t");
  heartbeatAt(0ms);
  auto peers = makePeers(2);
  // These references point into peers, which must not grow from here on.
  const TestPeer& pruner = peers[0];
  const TestPeer& grafter = peers[1];
  // Their streams to us are open, ours to them not yet.
  for (const auto& peer : peers) receive(peer, Rpc{{{true, "t"}}, {}, {}});
  control(pruner, {{}, {}, {}, {{"t", {}, std::nullopt}}});
  control(grafter, {{}, {}, {{"t"}}, {}});
  // The back-off needs no reply and is recorded at once. The graft has to wait, since we cannot
  // send to the peer yet.
  EXPECT_TRUE(router().isBackedOff(pruner.id, "t", now_));
  EXPECT_FALSE(inMesh("t", grafter.id));

  router().addPeer(pruner.id, PeerProtocol::kGossipsubV11, true);
  router().addPeer(grafter.id, PeerProtocol::kGossipsubV11, false);
  // The graft is taken up as soon as we can send; the pruner stays out and
  // gets no GRAFT during its back-off.
  EXPECT_TRUE(inMesh("t", grafter.id));
  // With one peer the mesh is far below dLow, so both heartbeats look for more, and only the
  // back-off keeps the pruner out.
  heartbeatAt(1s);
  heartbeatAt(2s);
  EXPECT_FALSE(inMesh("t", pruner.id));
  auto sent = outgoingByPeer(router());
  // Indexing gives an empty RPC if nothing was queued for the pruner, and the loop then passes, as
  // it should.
  for (const auto& graft : sent[pruner.id].control.graft) EXPECT_NE(graft.topic, "t");
}

TEST_F(RouterMesh, PruneForV10PeerCarriesNoBackoff) {
  subscribe("t");
  auto peer = addTopicPeers(1, "t", PeerProtocol::kGossipsubV10)[0];
  // Starts the back-off that makes the router refuse the GRAFT on the next line; the PRUNE sent as
  // that refusal is the one examined.
  control(peer, {{}, {}, {}, {{"t", {}, std::nullopt}}});
  control(peer, {{}, {}, {{"t"}}, {}});
  auto sent = outgoingByPeer(router());
  const ControlPrune* prune = findPrune(sent[peer.id], "t");
  ASSERT_NE(prune, nullptr);
  // The back-off field came with gossipsub v1.1, so a v1.0 peer is sent none, although we still
  // keep the back-off on our side.
  EXPECT_FALSE(prune->backoffSeconds.has_value());
}

// One back-off as the pruning peer asks for it, with a heartbeat just before and one just after
// its end. A missing value leaves the field out of the PRUNE, while 0 is sent as a value; both
// must lead to the default.
struct BackoffCase {
  const char* name;
  std::optional<std::uint64_t> requested;
  std::chrono::milliseconds stillOut;
  std::chrono::milliseconds backIn;
};

TEST_F(RouterMesh, PrunedPeerIsNotRegraftedUntilItsBackoffEnds) {
  const std::vector<BackoffCase> cases{
      {"default 60 s", std::nullopt, 59s, 61s},
      {"asked 10 s", 10u, 9s, 11s},
      {"asked 0 means default", 0u, 59s, 61s},
  };
  for (const auto& c : cases) {
    start();
    // The back-off counts from this origin. For the 10 s case the PRUNE falls at 0 s, the
    // heartbeat at 9 s must leave the peer out and the one at 11 s must graft it.
    now_ = at(0ms);
    subscribe("t");
    auto peer = addTopicPeers(1, "t")[0];
    heartbeatAt(0ms);
    // Without this, the later checks that the peer is out could pass for a peer that was never in.
    ASSERT_TRUE(inMesh("t", peer.id)) << c.name;
    // The PRUNE also names another peer, which must not disturb the back-off.
    PeerInfo px{makePeer().id.bytes(), std::nullopt};
    control(peer, {{}, {}, {}, {{"t", {px}, c.requested}}});
    EXPECT_FALSE(inMesh("t", peer.id)) << c.name;
    // It is the topic's only peer and the mesh is empty, so the heartbeat would graft it if the
    // back-off did not forbid it.
    heartbeatAt(c.stillOut);
    EXPECT_FALSE(inMesh("t", peer.id)) << c.name;
    heartbeatAt(c.backIn);
    EXPECT_TRUE(inMesh("t", peer.id)) << c.name;
  }
}

TEST_F(RouterMesh, UnsubscribingPrunesTheMeshAndTellsEveryone) {
  // Calls the router directly because unsubscribe() needs the handle that this call returns.
  auto sink = router().subscribe("t", std::make_shared<InboxSink>(), now_);
  ASSERT_TRUE(sink.ok());
  auto peers = addTopicPeers(8, "t");
  heartbeatAt(1s);
  // Copied before unsubscribing, to know afterwards who was in the mesh and is owed a PRUNE.
  const auto mesh = router().meshPeers("t");
  router().takeOutgoing();
  router().unsubscribe(*sink, now_);
  EXPECT_FALSE(router().isSubscribed("t"));
  auto sent = outgoingByPeer(router());
  for (const auto& peer : peers) {
    EXPECT_EQ(sent[peer.id].subscriptions, (std::vector<SubOpts>{{false, "t"}}));
  }
  for (const auto& peer : mesh) {
    EXPECT_NE(findPrune(sent[peer], "t"), nullptr);
    // Leaving starts a back-off on our side too, not only on that of the peers we prune.
    EXPECT_TRUE(router().isBackedOff(peer, "t", now_));
  }
}

TEST_F(RouterMesh, PeersLeavingTopicOrHostLeaveTheMesh) {
  subscribe("t");
  auto peers = addTopicPeers(3, "t");
  heartbeatAt(1s);
  ASSERT_EQ(router().meshPeers("t").size(), 3u);
  receive(peers[0], Rpc{{{false, "t"}}, {}, {}});
  router().removePeer(peers[1].id);
  // No heartbeat runs after the two departures, so each must leave the mesh as soon as it is
  // handled.
  EXPECT_EQ(router().meshPeers("t"), std::vector<PeerId>{peers[2].id});
  EXPECT_TRUE(router().peerTopics(peers[0].id).empty());
}

TEST_F(RouterMesh, FanoutIsKeptWhilePublishingAndDroppedAfterTtl) {
  RouterConfig config;
  // With flood publishing on, our message would go to all ten topic peers and not just to the six
  // of the fanout.
  config.floodPublish = false;
  start(config);
  auto peers = addTopicPeers(10, "f");
  // We are not subscribed to "f", so there is no mesh to use and publishing picks a fanout of D
  // peers.
  ASSERT_TRUE(router().publish("f", toBytes("one"), now_).ok());
  const auto fanout = router().fanoutPeers("f");
  EXPECT_EQ(fanout.size(), 6u);
  auto sent = outgoingByPeer(router());
  EXPECT_EQ(sent.size(), 6u);
  for (const auto& peer : fanout) EXPECT_EQ(sent[peer].messages.size(), 1u);

  heartbeatAt(50s);
  now_ = at(50s);
  // Publishing again renews the fanout's 60 s lifetime: counted from 50 s it ends at 110 s, so the
  // fanout is there at 109 s and gone at 111 s.
  ASSERT_TRUE(router().publish("f", toBytes("two"), now_).ok());
  EXPECT_EQ(router().fanoutPeers("f"), fanout);  // same peers while alive
  heartbeatAt(109s);
  EXPECT_EQ(router().fanoutPeers("f").size(), 6u);
  heartbeatAt(111s);
  EXPECT_TRUE(router().fanoutPeers("f").empty());
}

TEST_F(RouterMesh, SubscribingTurnsFanoutIntoMesh) {
  RouterConfig config;
  config.floodPublish = false;
  start(config);
  addTopicPeers(10, "f");
  ASSERT_TRUE(router().publish("f", toBytes("x"), now_).ok());
  const auto fanout = router().fanoutPeers("f");
  router().takeOutgoing();
  subscribe("f");
  EXPECT_TRUE(router().fanoutPeers("f").empty());
  // The same six peers are taken over, not six chosen afresh, and the fanout is emptied, so the
  // topic is not kept in both.
  EXPECT_EQ(router().meshPeers("f"), fanout);
  auto sent = outgoingByPeer(router());
  for (const auto& peer : fanout) EXPECT_TRUE(hasGraft(sent[peer], "f"));
}

TEST_F(RouterMesh, GossipAnnouncesRecentMessagesToNonMeshPeersForThreeHeartbeatsOncePerPeer) {
  subscribe("t");
  auto peers = addTopicPeers(20, "t");
  auto flood = addTopicPeers(2, "t", PeerProtocol::kFloodsub);
  heartbeatAt(0ms);
  router().takeOutgoing();
  auto id = router().publish("t", toBytes("news"), now_);
  ASSERT_TRUE(id.ok());
  // Discards the copies that publishing itself sent, so the loop sees only what the heartbeats
  // queue.
  router().takeOutgoing();

  std::set<PeerId> toldBefore;
  for (int beat = 1; beat <= 4; ++beat) {
    heartbeatAt(std::chrono::seconds(beat));
    std::size_t told = 0;
    for (const auto& [peer, rpc] : outgoingByPeer(router())) {
      if (rpc.control.ihave.empty()) continue;
      EXPECT_FALSE(inMesh("t", peer));
      EXPECT_NE(peer, flood[0].id);
      EXPECT_NE(peer, flood[1].id);
      // Only one message was published, so an IHAVE may name that single ID and nothing else.
      EXPECT_EQ(rpc.control.ihave[0].messageIds, std::vector<Bytes>{*id});
      // A peer picked again in a later heartbeat was told already.
      EXPECT_TRUE(toldBefore.insert(peer).second) << "heartbeat " << beat;
      ++told;
    }
    // Picked each heartbeat: max(Dlazy = 6, 25 % of the 14 non-mesh peers);
    // from the second on, only those not picked before are told.
    if (beat == 1) {
      // A quarter of 14 is 3.5, below Dlazy, so six are picked, and as nobody was told before, all
      // six are told.
      EXPECT_EQ(told, 6u);
    } else if (beat <= 3) {
      EXPECT_LE(told, 6u) << "heartbeat " << beat;
    } else {
      // After three heartbeats the message is no longer announced, even to peers that were not
      // told of it.
      EXPECT_EQ(told, 0u);
    }
  }
  // More than six shows that later heartbeats picked others than the first six; 14 is every gossip
  // peer outside the mesh.
  EXPECT_GT(toldBefore.size(), 6u);
  EXPECT_LE(toldBefore.size(), 14u);
}

TEST_F(RouterMesh, GossipLeavesOutWhatAPeerAnnouncedToUsOrWrote) {
  subscribe("t");
  auto peers = addTopicPeers(20, "t");
  heartbeatAt(0ms);
  router().takeOutgoing();
  std::vector<TestPeer> outside;
  const TestPeer* meshPeer = nullptr;
  for (const auto& peer : peers) {
    if (inMesh("t", peer.id)) meshPeer = &peer;
    else outside.push_back(peer);
  }
  // Guards the dereference below, where a mesh peer is needed to relay the message.
  ASSERT_NE(meshPeer, nullptr);
  auto a = router().publish("t", toBytes("a"), now_);
  auto b = router().publish("t", toBytes("b"), now_);
  ASSERT_TRUE(a.ok() && b.ok());
  // A message one of the outside peers wrote, reaching us through the mesh.
  const TestPeer& writer = outside[0];
  const Message theirs = signedBy(writer, "t", "c", 1);
  receiveMessage(*meshPeer, theirs);
  // Every outside peer announces a; every other one b as well.
  std::map<PeerId, std::set<Bytes>> holds;
  for (std::size_t i = 0; i < outside.size(); ++i) {
    // For example, outside[0] announces a and wrote c, so it may be told only of b; outside[1]
    // announces a and b, leaving c; outside[2] announces a alone, leaving b and c.
    std::vector<Bytes> announced{*a};
    if (i % 2 == 1) announced.push_back(*b);
    control(outside[i], {{{"t", announced}}, {}, {}, {}});
    holds[outside[i].id].insert(announced.begin(), announced.end());
  }
  holds[writer.id].insert(messageId(theirs));
  // Drops what publishing and forwarding queued; from here on only heartbeat gossip is read.
  router().takeOutgoing();

  std::size_t told = 0;
  for (int beat = 1; beat <= 4; ++beat) {
    heartbeatAt(std::chrono::seconds(beat));
    for (const auto& [peer, rpc] : outgoingByPeer(router())) {
      for (const auto& ihave : rpc.control.ihave) {
        // When a peer already holds every recent ID, no IHAVE is sent at all, rather than an empty
        // one.
        EXPECT_FALSE(ihave.messageIds.empty());
        for (ByteView id : ihave.messageIds) {
          EXPECT_FALSE(holds[peer].contains(Bytes(id.begin(), id.end())));
          ++told;
        }
      }
    }
  }
  // Those that announced a alone still hear of b and c, and c reaches the
  // peers that did not write it.
  EXPECT_GT(told, 0u);
  EXPECT_GT(router().stats().gossipIdsHeld, 0u);
  // The loop counts each ID once per peer it was sent to, and the router's own counter must agree.
  EXPECT_EQ(router().stats().gossipIdsSent, told);
}

TEST_F(RouterMesh, IHaveAsksOnlyForUnseenMessagesOfOurTopics) {
  subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  auto author = makePeer();
  const Message seen = signedBy(author, "t", "a", 1);
  receiveMessage(peer, seen);
  router().takeOutgoing();
  // These messages are only signed to obtain their IDs and are not handed to the router, so it has
  // not seen them.
  const Bytes unseen1 = messageId(signedBy(author, "t", "b", 2));
  const Bytes unseen2 = messageId(signedBy(author, "t", "c", 3));
  // Of the three IDs in "t" one was seen, which leaves two to ask for. The ID in "other" is
  // ignored because we do not follow that topic.
  control(peer, {{{"t", {messageId(seen), unseen1, unseen2}}, {"other", {Bytes{9}}}}, {}, {}, {}});
  auto sent = outgoingByPeer(router());
  ASSERT_EQ(sent[peer.id].control.iwant.size(), 1u);
  auto asked = sent[peer.id].control.iwant[0].messageIds.toVector();
  // Compared as sets, so the order in which the router asks does not matter.
  EXPECT_EQ(std::set<Bytes>(asked.begin(), asked.end()), (std::set<Bytes>{unseen1, unseen2}));
}

TEST_F(RouterMesh, IHaveFloodsAreCappedPerHeartbeat) {
  RouterConfig config;
  // Two separate caps per heartbeat: at most 10 IDs asked of a peer, and at most 3 of its IHAVEs
  // considered.
  config.maxIHaveLength = 10;
  config.maxIHaveMessages = 3;
  start(config);
  subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  std::uint8_t next = 0;
  auto announce = [&](std::size_t count) {
    std::vector<Bytes> ids;
    // The counter runs on across calls, so every ID is new and a low answer can only come from the
    // caps. The calls use 31 IDs in all, well within one byte.
    for (std::size_t i = 0; i < count; ++i) ids.push_back(Bytes{++next, 0xee});
    control(peer, {{{"t", ids}}, {}, {}, {}});
    auto sent = outgoingByPeer(router());
    return sent[peer.id].control.iwant.empty() ? 0
                                               : sent[peer.id].control.iwant[0].messageIds.size();
  };
  EXPECT_EQ(announce(8), 8u);
  EXPECT_EQ(announce(8), 2u);  // 10 asked this heartbeat
  EXPECT_EQ(announce(8), 0u);
  heartbeatAt(1s);
  // The heartbeat resets both caps. This round asks for 4 + 1 + 1 = 6 IDs, still under 10, so the
  // last refusal comes from the cap on IHAVEs alone.
  EXPECT_EQ(announce(4), 4u);
  EXPECT_EQ(announce(1), 1u);
  EXPECT_EQ(announce(1), 1u);
  EXPECT_EQ(announce(1), 0u);  // fourth IHAVE this heartbeat
}

TEST_F(RouterMesh, IWantIsServedFromTheCacheAFewTimesWhileCached) {
  subscribe("t");
  auto peer = addTopicPeers(1, "t")[0];
  auto id = router().publish("t", toBytes("cached"), now_);
  ASSERT_TRUE(id.ok());
  router().takeOutgoing();
  auto ask = [&] {
    // Asks for the cached message and for an ID the router does not know; the unknown one is
    // passed over and does not hold up the other.
    control(peer, {{}, {{{*id, Bytes{1, 2, 3}}}}, {}, {}});
    return outgoingByPeer(router())[peer.id].messages.size();
  };
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(ask(), 1u);
  EXPECT_EQ(ask(), 0u);  // retransmission limit

  // The limit counts per peer, so a new peer is still served after the first has used up its
  // three.
  auto other = addTopicPeers(1, "t")[0];
  for (int beat = 1; beat <= 4; ++beat) heartbeatAt(std::chrono::seconds(beat));
  control(other, {{}, {{{*id}}}, {}, {}});
  EXPECT_EQ(outgoingByPeer(router())[other.id].messages.size(), 1u);
  heartbeatAt(5s);  // the fifth window closes
  // This peer was served only once, below the limit of three, so getting nothing now means the
  // message has left the cache.
  control(other, {{}, {{{*id}}}, {}, {}});
  EXPECT_TRUE(outgoingByPeer(router())[other.id].messages.empty());
}

}  // namespace
}  // namespace p2p::pubsub::testing
