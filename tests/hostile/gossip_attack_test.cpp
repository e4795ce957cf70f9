// Hostile gossip peers against a real node process: forged, replayed,
// oversized and foreign-authored messages, IWANT floods, GRAFT/PRUNE churn,
// subscription floods, and a peer that never reads what the node sends it.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "hostile/attacked_node.hpp"
#include "hostile/attacker.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/link_config.hpp"

namespace mirl::testing {
namespace {

using p2p::pubsub::ControlMessage;
using p2p::pubsub::Message;
using p2p::pubsub::Rpc;

const std::string kGossipsub = "/meshsub/1.1.0";

// One attacker of the table: joined the topic on its stream to the node (and
// reading what the node sends on its own stream to it).
struct Attack {
  Attacker peer;
  p2p::StreamPtr stream;
  std::uint64_t seqno = 1;

  // Our stream goes before the host and its I/O context.
  void leave() {
    stream.reset();
    peer.leave();
  }
  bool send(const std::vector<Rpc>& rpcs) { return peer.write(stream, Attacker::frames(rpcs)); }
  // Connects to the node at `address`, opens a gossipsub stream and
  // subscribes to the topic; the node's stream to us is read when `reads`.
  bool join(const std::string& address, bool reads) {
    peer.servePubsub(kGossipsub, reads);
    if (!peer.connect(address)) return false;
    stream = peer.open(kGossipsub);
    return stream != nullptr && send({Rpc{{{true, kTopic}}, {}, {}}});
  }
  std::string shortId() const { return shortPeerIdFromBase58(peer.id().toBase58()); }
  // Messages the node sent us that carry chat line `line`.
  std::size_t copiesOf(const std::string& line) const {
    std::size_t count = 0;
    for (const auto& rpc : peer.received()) {
      for (const auto& message : rpc.messages) {
        if (chatLine(message.data.value_or(p2p::Bytes{})) == line) ++count;
      }
    }
    return count;
  }
  std::size_t prunesReceived() const {
    std::size_t count = 0;
    for (const auto& rpc : peer.received()) count += rpc.control.prune.size();
    return count;
  }
  std::optional<Message> receivedLine(const std::string& line) const {
    for (const auto& rpc : peer.received()) {
      for (const auto& message : rpc.messages) {
        if (chatLine(message.data.value_or(p2p::Bytes{})) == line) return message;
      }
    }
    return std::nullopt;
  }
};

class GossipAttack : public AttackedNode {
 protected:
  // Everything we sent before is handled once the node prints a valid line
  // sent after it on the same stream (the node reads a stream in order).
  void sync(Attack& attack, const std::string& tag) {
    const std::string line = "sync " + tag;
    ASSERT_TRUE(attack.send({Rpc{{}, {attack.peer.sign(chatData(line), attack.seqno++)}, {}}}));
    ASSERT_TRUE(node().waitForOutput(attack.shortId() + ": " + line + "\n", 30s)) << tag;
  }
  // Everything the node sent us before is here once a line it writes now is.
  void syncBack(Attack& attack, const std::string& tag) {
    const std::string line = "back " + tag;
    node().write(line + "\n");
    ASSERT_TRUE(eventually([&] { return attack.copiesOf(line) > 0; }, 30s)) << tag;
  }

  // Starts the node; an attacker joins the mesh and never reads, an honest
  // publisher joins beside it; `body` attacks. Then the node must be as
  // before (its queue for the attacker, 16 MiB at most, the flood in the
  // message cache and ASan slack aside), having named the attacker in
  // minLines to maxLines lines and written nothing to standard error.
  void withNonReader(const std::string& name, std::size_t minLines, std::size_t maxLines,
                     const std::function<void(Attack&, HonestPeer&)>& body) {
    startNetwork();
    if (HasFatalFailure()) return;
    const Baseline base = baseline();
    p2p::PeerId attacker;
    {
      Attack attack;
      attacker = attack.peer.id();
      ASSERT_TRUE(attack.join(nodeAddress(), false));
      ASSERT_TRUE(attack.send({Rpc{{}, {}, ControlMessage{{}, {}, {{kTopic}}, {}}}}));
      HonestPeer publisher;
      ASSERT_TRUE(publisher.connect(nodeAddress()));
      ASSERT_TRUE(publisher.chatWith(node(), nodeId(), "publisher"));
      body(attack, publisher);
      if (HasFatalFailure()) return;
      attack.leave();
    }
    expectRecovered(base, 64 * 1024, name);
    EXPECT_GE(logLinesNaming(attacker), minLines) << node().log();
    EXPECT_LE(logLinesNaming(attacker), maxLines) << node().log();
    EXPECT_EQ(node().err(), "");
  }

  // An honest publisher sends more than the node's queue bound through the
  // node, in batches it waits on (so that its own queue never fills): large
  // messages of a kind the application ignores (an unknown type, padded).
  // Stops early once `done`; `between` runs after each batch.
  void floodThroughNode(HonestPeer& publisher, const std::function<bool()>& done,
                        const std::function<void()>& between = [] {}) {
    p2p::Bytes filler = {0x08, 0x09, 0x42};  // type 9, then field 8 of 512 KiB
    filler.push_back(0x80);
    filler.push_back(0x80);
    filler.push_back(0x20);
    filler.resize(filler.size() + 512 * 1024, 'f');
    const std::size_t batches = 2 * p2p::pubsub::LinkConfig{}.maxQueuedBytes / (4 << 20);
    for (std::size_t batch = 0; batch < batches && !done(); ++batch) {
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(publisher.pubsub().publish(kTopic, filler).ok());
      const std::string line = "batch " + std::to_string(batch);
      ASSERT_TRUE(publisher.pubsub().publish(kTopic, chatData(line)).ok());
      ASSERT_TRUE(node().waitForOutput(publisher.shortId() + ": " + line + "\n", 30s)) << line;
      between();
    }
  }

  // Each attack against the node, with the checks that follow every attack.
  struct Case {
    std::string name;
    // Growth of resident memory allowed: what the attack makes the node
    // decode at once (frames of at most 1 MiB, decoded into records several
    // times their size under ASan), its 4 MiB quarantine, and what the
    // node keeps by design (at most 1024 topics of 1 KiB for one peer).
    long maxGrowthKiB;
    std::size_t logLines;  // lines naming the attacker
    std::function<void(Attack&)> run;
  };

  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Baseline base = baseline();
      p2p::PeerId attacker;
      {
        Attack attack;
        attacker = attack.peer.id();
        ASSERT_TRUE(attack.join(nodeAddress(), true));
        c.run(attack);
        attack.leave();
      }
      expectRecovered(base, c.maxGrowthKiB, c.name);
      EXPECT_EQ(logLinesNaming(attacker), c.logLines) << node().log();
    }
  }
};

TEST_F(GossipAttack, ForgedReplayedAndOversizedMessagesAreDroppedWithOneLine) {
  startNetwork();
  if (HasFatalFailure()) return;
  run({
      {"10000 bad signatures", 24 * 1024, 1,
       [&](Attack& attack) {
         for (int batch = 0; batch < 10; ++batch) {
           Rpc rpc;
           for (int i = 0; i < 1000; ++i) {
             Message forged = attack.peer.sign(chatData("forged line"), attack.seqno++);
             forged.signature->at(0) = static_cast<std::uint8_t>(~forged.signature->at(0));
             rpc.messages.push_back(std::move(forged));
           }
           ASSERT_TRUE(attack.send({rpc}));
         }
         sync(attack, "bad signatures");
         EXPECT_EQ(node().out().find("forged line"), std::string::npos);
       }},
      {"one valid message replayed 1000 times", 16 * 1024, 0,
       [&](Attack& attack) {
         const Message once = attack.peer.sign(chatData("said once"), attack.seqno++);
         for (int batch = 0; batch < 10; ++batch) {
           ASSERT_TRUE(attack.send({Rpc{{}, std::vector<Message>(100, once), {}}}));
         }
         sync(attack, "replays");
         const std::string printed = attack.shortId() + ": said once\n";
         EXPECT_EQ(countOf(node().out(), printed), 1u);
         // Forwarded once to the honest peer too.
         ASSERT_TRUE(before().waitForOutput(printed, 20s));
         syncBack(attack, "replays");
         EXPECT_EQ(countOf(before().out(), printed), 1u);
       }},
      {"frame over 1 MiB", 16 * 1024, 1,
       [&](Attack& attack) {
         Message large = attack.peer.sign(chatData(std::string(1100 * 1024, 'L')), attack.seqno++);
         (void)attack.send({Rpc{{}, {large}, {}}});
         EXPECT_FALSE(attack.peer.readAll(attack.stream).ok()) << "the stream was not reset";
         EXPECT_TRUE(node().waitForLog("resetting stream from " + attack.peer.id().toBase58()));
         EXPECT_EQ(node().out().find("LLLL"), std::string::npos);
       }},
      {"the node's peer ID as author, signed with another key", 16 * 1024, 1,
       [&](Attack& attack) {
         for (int i = 0; i < 100; ++i) {
           ASSERT_TRUE(attack.send({Rpc{
               {}, {attack.peer.sign(chatData("forged author"), attack.seqno++, nodeId())}, {}}}));
         }
         sync(attack, "author");
         syncBack(attack, "author");
         EXPECT_EQ(node().out().find("forged author"), std::string::npos);
         EXPECT_EQ(before().out().find("forged author"), std::string::npos);
       }},
  });
}

TEST_F(GossipAttack, ControlAndSubscriptionFloodsGetBoundedAnswers) {
  startNetwork();
  if (HasFatalFailure()) return;
  run({
      {"IWANT for unknown IDs", 16 * 1024, 0,
       [&](Attack& attack) {
         std::mt19937_64 random(7);
         for (int batch = 0; batch < 40; ++batch) {
           Rpc rpc;
           rpc.control.iwant.push_back({});
           for (int i = 0; i < 5000; ++i) {
             p2p::Bytes id(40);
             for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
             rpc.control.iwant[0].messageIds.push_back(std::move(id));
           }
           ASSERT_TRUE(attack.send({rpc}));
         }
         sync(attack, "unknown IWANT");
         syncBack(attack, "unknown IWANT");
         std::size_t lines = 0;
         for (const auto& rpc : attack.peer.received()) {
           for (const auto& message : rpc.messages) {
             if (!chatLine(message.data.value_or(p2p::Bytes{})).empty()) ++lines;
           }
         }
         EXPECT_EQ(lines, 1u) << "only the line written to sync";
       }},
      {"IWANT for a known ID, and the node's own message echoed back", 16 * 1024, 0,
       [&](Attack& attack) {
         // Written until one reaches us (the node's stream to us may still be opening).
         std::string line;
         for (int attempt = 0; attempt < 30 && line.empty(); ++attempt) {
           const std::string candidate = "known line " + std::to_string(attempt);
           node().write(candidate + "\n");
           if (eventually([&] { return attack.copiesOf(candidate) > 0; }, 1s)) line = candidate;
         }
         ASSERT_FALSE(line.empty()) << "no line of the node reached us";
         const Message known = *attack.receivedLine(line);
         const p2p::Bytes id = p2p::pubsub::messageId(known);
         for (int batch = 0; batch < 10; ++batch) {
           Rpc rpc;
           for (int i = 0; i < 100; ++i) rpc.control.iwant.push_back({{id}});
           rpc.messages = std::vector<Message>(10, known);
           ASSERT_TRUE(attack.send({rpc}));
         }
         sync(attack, "known IWANT");
         syncBack(attack, "known IWANT");
         // The first copy and at most three retransmissions to one peer.
         EXPECT_LE(attack.copiesOf(line), 4u);
         EXPECT_EQ(countOf(before().out(), nodeShort() + ": " + line + "\n"), 1u);
       }},
      {"GRAFT/PRUNE churn", 16 * 1024, 0,
       [&](Attack& attack) {
         std::vector<Rpc> churn;
         for (int i = 0; i < 2000; ++i) {
           ControlMessage control;
           if (i % 2 == 0) {
             control.graft.push_back({kTopic});
           } else {
             control.prune.push_back({kTopic, {}, i % 4 == 1 ? 0 : ~std::uint64_t{0}});
           }
           churn.push_back(Rpc{{}, {}, control});
         }
         ASSERT_TRUE(attack.send(churn));
         sync(attack, "churn");
         syncBack(attack, "churn");
         EXPECT_LE(attack.prunesReceived(), 1000u) << "at most one PRUNE per GRAFT";
       }},
      {"20000 subscriptions of 1 KiB topics", 24 * 1024, 1,
       [&](Attack& attack) {
         for (int batch = 0; batch < 20; ++batch) {
           Rpc rpc;
           for (int i = 0; i < 1000; ++i) {
             std::string topic = std::to_string(batch) + "/" + std::to_string(i) + "/";
             topic.resize(1000, 't');
             rpc.subscriptions.push_back({true, topic});
           }
           ASSERT_TRUE(attack.send({rpc}));
         }
         sync(attack, "subscriptions");
       }},
  });
}

// A peer that joins the mesh and never reads: what waits for it in the node
// is bounded (frames beyond 16 MiB are dropped with one line) and, having
// taken nothing for the stall limit, our stream to it is reset with one line,
// while the others still get every message.
TEST_F(GossipAttack, PeerThatNeverReadsIsCutAtTheQueueBound) {
  withNonReader("a peer that never reads", 1, 2, [&](Attack& attack, HonestPeer& publisher) {
    const p2p::PeerId attacker = attack.peer.id();
    // At the bound the node drops what is for the attacker (one line); having
    // taken nothing for the stall limit, the attacker is cut (one line).
    // Which comes first depends on the machine's speed; both bound the queue.
    const std::string dropped = "dropping messages for " + attacker.toBase58();
    const std::string cut = "resetting our stream to " + attacker.toBase58();
    const auto boundOrCut = [&] {
      const std::string log = node().log();
      return log.find(dropped) != std::string::npos || log.find(cut) != std::string::npos;
    };
    floodThroughNode(publisher, boundOrCut);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(node().waitForLog(cut, p2p::pubsub::LinkConfig{}.stallLimit + 10s));
    std::printf("[figures] a peer that never reads: dropped at the bound first: %s\n",
                node().log().find(dropped) != std::string::npos ? "yes" : "no");
    // The others got everything and still chat.
    ASSERT_TRUE(publisher.chatWith(node(), nodeId(), "after the flood"));
  });
}

// A peer that never reads but keeps talking is alive as far as the node can
// tell (a process short of CPU reads late, not never): it is held at the
// queue bound, not cut, what waited too long for it is dropped, and it is
// cut once it falls silent too.
TEST_F(GossipAttack, PeerThatTalksButNeverReadsIsHeldAtTheBoundUntilItFallsSilent) {
  withNonReader("a peer that talks but never reads", 3, 3, [&](Attack& attack,
                                                                HonestPeer& publisher) {
    const std::string id = attack.peer.id().toBase58();
    const std::string atBound = "dropping messages for " + id + ": ";
    const std::string stale = "dropping messages for " + id + " that waited";
    const std::string cut = "resetting our stream to " + id;
    const auto has = [&](const std::string& text) {
      return node().log().find(text) != std::string::npos;
    };
    // An empty RPC now and then: all the attacker says.
    const auto talk = [&] { ASSERT_TRUE(attack.send({Rpc{}})); };
    floodThroughNode(publisher, [&] { return has(atBound); }, talk);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(has(atBound)) << node().log();
    // Past the stall limit and the longest wait of a message with nothing
    // taken, still talking: what waited is dropped, the peer is not cut.
    // The node process runs with the production limits.
    const p2p::pubsub::LinkConfig limits;
    const auto talkedUntil = std::chrono::steady_clock::now() +
                             std::max(limits.stallLimit, limits.maxMessageWait) + 3s;
    while (std::chrono::steady_clock::now() < talkedUntil) {
      talk();
      if (HasFatalFailure()) return;
      std::this_thread::sleep_for(1s);  // the pace of a peer that talks
    }
    EXPECT_FALSE(has(cut)) << node().log();
    EXPECT_TRUE(has(stale)) << node().log();
    // Silent now: cut within the limit and a heartbeat.
    EXPECT_TRUE(node().waitForLog(cut, limits.stallLimit + 10s));
    ASSERT_TRUE(publisher.chatWith(node(), nodeId(), "after the cut"));
  });
}

}  // namespace
}  // namespace mirl::testing
