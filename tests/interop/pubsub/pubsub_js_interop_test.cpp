// Our pubsub router against real js-libp2p 0.29.4 peers
// (tests/interop/js/pubsub_peer.js) running libp2p-gossipsub 0.6.6 or
// libp2p-floodsub 0.23.1: messages both ways, signatures of either side
// accepted by the other (Ed25519 and RSA authors), forged messages from the
// js side dropped, the gossipsub mesh formed across, and js messages
// forwarded by us to another js peer.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "interop/command_peer.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "support/eventually.hpp"

namespace p2p::interop {
namespace {

using mirl::testing::eventually;

using namespace std::chrono_literals;
using pubsub::PubsubFacade;
using pubsub::PubsubService;
using pubsub::TopicSubscription;

// Each test starts a host with a pubsub router subscribed to kTopic, then drives script peers by
// text commands. Answers and received messages come back as output lines, which are matched by
// word and content, while our router's state is read through inspect(). startJs waits until both
// sides have seen each other's subscription, so publishing comes after it. Messages for us queue
// in one subscription, and a helper that reads it takes the next one, so the order of calls in a
// test matters.
const std::string kTopic = "mirl-p2p-node-pubsub";

std::string hexOf(ByteView bytes) {
  return toHex(bytes);
}

// The value of "key=value" among space-separated words.
std::string field(const std::string& line, const std::string& key) {
  std::stringstream in(line);
  std::string word;
  while (in >> word) {
    // The "=" is part of the match, so key "via" does not pick up a word such as "viable=1". For
    // "via=abc" the result is substr(4), "abc".
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  // A readable marker instead of an empty string, so a failed comparison names the absent key.
  return "<missing " + key + ">";
}

class PubsubJsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves host_ and pubsub_ null. TearDown still runs after a skip, which is why it
    // checks pubsub_ first.
    if (findNode().empty()) GTEST_SKIP() << "node is not installed";
    HostConfig config = defaultHostConfig();
    // A fresh key gives each test its own peer id, and port 0 below lets the system choose a free
    // port.
    config.identity = *PrivateKey::generateEd25519();
    config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    config.timeouts.dial = 20s;
    auto host = HostFacade::start(std::move(config));
    ASSERT_TRUE(host.ok()) << host.message();
    host_ = std::move(*host);
    auto pubsub = PubsubFacade::start(*host_);
    ASSERT_TRUE(pubsub.ok()) << pubsub.message();
    pubsub_ = std::move(*pubsub);
    auto subscription = pubsub_->subscribe(kTopic);
    ASSERT_TRUE(subscription.ok()) << subscription.message();
    subscription_ = std::move(*subscription);
  }

  void TearDown() override {
    for (auto& js : js_) {
      if (js.process) js.process->send("quit");
    }
    if (pubsub_) (void)pubsub_->close();
  }

  // Starts a js peer, connects it to us (we dial, or it dials) and waits
  // until both sides know the other in the topic.
  JsPeer& startJs(const std::vector<std::string>& args, bool weDial = true) {
    JsPeer& js = js_.emplace_back(startCommandPeer("pubsub_peer.js", args));
    // The entry stays in js_ even when the start failed. Callers must check js.process before
    // using the peer.
    if (!js.process || js.address.empty()) return js;

    // Both sides have subscribed before they connect: we did so in SetUp, the script does so here.
    js.ask("subscribe " + kTopic, "SUBSCRIBED");
    if (weDial) {
      auto connected = host_->connect(js.id, {js.address});
      EXPECT_TRUE(connected.ok()) << connected.message();
    } else {
      auto ours = host_->listenAddresses();
      EXPECT_TRUE(ours.ok() && !ours->empty());
      if (!ours || ours->empty()) return js;
      js.ask("dial " + ours->front().toString() + "/p2p/" + host_->peerId().toBase58(), "DIALED");
    }
    // This is the script's view: it reports our peer id as subscribed to kTopic. The weKnow() wait
    // below covers the opposite direction.
    EXPECT_TRUE(
        js.process->expect("PEERSUB", 20s, host_->peerId().toBase58() + " " + kTopic + " on"))
        << js.process->transcript();
    EXPECT_TRUE(eventually([&] { return weKnow(js.id); })) << js.process->transcript();
    return js;
  }

  // Needs both facts: the peer announced kTopic, and it is among the peers we can write to. A
  // failed inspect counts as not yet, so eventually() can simply try again.
  bool weKnow(const PeerId& peer) {
    auto known = pubsub_->inspect<bool>([peer](PubsubService& service) {
      const auto topics = service.router().peerTopics(peer);
      const auto writable = service.writablePeers();
      return std::find(topics.begin(), topics.end(), kTopic) != topics.end() &&
             std::find(writable.begin(), writable.end(), peer) != writable.end();
    });
    return known.ok() && *known;
  }

  // Checks our side of the mesh; the peer's own mesh has to be asked of the script.
  bool inOurMesh(const PeerId& peer) {
    auto found = pubsub_->inspect<bool>([peer](PubsubService& service) {
      const auto mesh = service.router().meshPeers(kTopic);
      return std::find(mesh.begin(), mesh.end(), peer) != mesh.end();
    });
    return found.ok() && *found;
  }

  pubsub::RouterStats stats() {
    auto read = pubsub_->inspect<pubsub::RouterStats>(
        [](PubsubService& service) { return service.router().stats(); });
    // A failed read is recorded as a test failure, and the caller goes on with default stats.
    EXPECT_TRUE(read.ok()) << read.message();
    return read ? *read : pubsub::RouterStats{};
  }

  // Publishes from us and checks that `js` hears it, signed by us, and that
  // it comes back to us only through our own subscription.
  void expectJsHearsUs(JsPeer& js, const std::string& text) {
    ASSERT_TRUE(pubsub_->publish(kTopic, asBytes(text)).ok());
    // The script prints payloads in hex, so the text is converted before matching. Lines that do
    // not match are skipped, though they stay in the transcript.
    auto line = js.process->expect("MESSAGE", 20s, "data=" + hexOf(asBytes(text)));
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // step.
    ASSERT_TRUE(line.has_value()) << js.process->transcript();
    EXPECT_EQ(field(*line, "from"), host_->peerId().toBase58());
    // Author and sender are both us, so the message came straight from our host.
    EXPECT_EQ(field(*line, "via"), host_->peerId().toBase58());
    // Sixteen characters are the hex form of an eight-byte sequence number.
    EXPECT_EQ(field(*line, "seqno").size(), 16u);
    EXPECT_EQ(field(*line, "topic"), kTopic);
    // Our own copy comes to our subscription too.
    auto own = subscription_->next(5s);
    // Taking our own copy off the queue also matters for what follows: left there, it would be the
    // first thing the next expectWeHearJs reads.
    ASSERT_TRUE(own.ok()) << own.message();
    EXPECT_EQ(toString(own->data), text);
    EXPECT_EQ(own->receivedFrom, host_->peerId());
  }

  // Has `js` publish and checks that we accept it as its message.
  void expectWeHearJs(JsPeer& js, const std::string& text) {
    js.ask("publish " + kTopic + " " + text, "PUBLISHED");
    // Takes whatever is next in the queue without searching for the text, so an unexpected earlier
    // message fails the comparison below.
    auto message = subscription_->next(20s);
    ASSERT_TRUE(message.ok()) << message.message() << "\n" << js.process->transcript();
    EXPECT_EQ(toString(message->data), text);
    EXPECT_EQ(message->from, js.id.bytes());
    EXPECT_EQ(message->receivedFrom, js.id);
    EXPECT_EQ(message->topics, std::vector<std::string>{kTopic});
  }

  // Members are destroyed in reverse order, so the peers go first, then the subscription, the
  // pubsub facade and last the host it was started on.
  std::unique_ptr<HostFacade> host_;
  std::unique_ptr<PubsubFacade> pubsub_;
  std::unique_ptr<TopicSubscription> subscription_;
  // A deque, because startJs hands out references to its elements and a later emplace_back must
  // not move them. Tests with two peers hold both references at once.
  std::deque<JsPeer> js_;
};

// The name becomes the test's suffix, so it must be unique and hold just letters and digits, as
// GoogleTest requires.
struct JsCase {
  const char* name;
  std::vector<std::string> args;
  bool weDial;
};

class PubsubJsMessages : public PubsubJsInterop, public ::testing::WithParamInterface<JsCase> {};

// Alternating directions shows that the connection keeps working after the first exchange. Each
// call leaves the queue empty for the next one.
TEST_P(PubsubJsMessages, FlowBothWaysWithEachSidesSignatureAccepted) {
  JsPeer& js = startJs(GetParam().args, GetParam().weDial);
  ASSERT_TRUE(js.process);
  expectJsHearsUs(js, "hello-from-mirl");
  expectWeHearJs(js, "hello-from-js");
  expectJsHearsUs(js, "second-from-mirl");
  expectWeHearJs(js, "second-from-js");
  EXPECT_EQ(stats().invalid, 0u);
}

TEST_P(PubsubJsMessages, ForgedMessagesFromJsAreDropped) {
  JsPeer& js = startJs(GetParam().args, GetParam().weDial);
  ASSERT_TRUE(js.process);
  const std::string us = host_->peerId().toBase58();
  js.ask("forge " + us + " " + kTopic + " badsig forged-text", "FORGED");
  js.ask("forge " + us + " " + kTopic + " unsigned unsigned-text", "FORGED");
  // The genuine message is published after both forgeries and must be the next one we receive. A
  // forgery that had been delivered would turn up here instead and fail the text comparison.
  expectWeHearJs(js, "genuine-after-forgeries");
  // One rejection for each forge command, and none for the genuine message. The short wait below
  // then checks that nothing else reaches the subscription.
  EXPECT_TRUE(eventually([&] { return stats().invalid == 2; })) << stats().invalid;
  EXPECT_FALSE(subscription_->next(500ms).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Routers, PubsubJsMessages,
    ::testing::Values(JsCase{"GossipsubWeDial", {"--router", "gossipsub"}, true},
                      JsCase{"GossipsubJsDials", {"--router", "gossipsub"}, false},
                      JsCase{"GossipsubRsaAuthor", {"--router", "gossipsub", "--key", "RSA"}, true},
                      JsCase{"FloodsubWeDial", {"--router", "floodsub"}, true},
                      JsCase{"FloodsubJsDials", {"--router", "floodsub"}, false}),
    [](const auto& test) { return std::string(test.param.name); });

// One peer is dialed by us and the other dials us, so the mesh is checked across both kinds of
// connection.
TEST_F(PubsubJsInterop, GossipsubMeshFormsAcrossAndWeForwardBetweenJsPeers) {
  JsPeer& first = startJs({"--router", "gossipsub"});
  JsPeer& second = startJs({"--router", "gossipsub"}, false);
  ASSERT_TRUE(first.process && second.process);
  // Both sides graft: each js mesh holds us, ours holds both.
  for (JsPeer* js : {&first, &second}) {
    // The script is asked again on every attempt, since grafting may happen some time after the
    // subscriptions are known.
    EXPECT_TRUE(eventually([&] {
      return js->ask("mesh " + kTopic, "MESH").find(host_->peerId().toBase58()) !=
             std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] { return inOurMesh(js->id); }));
  }
  // The js peers know only us: what one publishes reaches the other through
  // our mesh, still signed by its author.
  first.ask("publish " + kTopic + " relayed-by-mirl", "PUBLISHED");
  auto line = second.process->expect("MESSAGE", 20s, "data=" + hexOf(asBytes("relayed-by-mirl")));
  ASSERT_TRUE(line.has_value()) << second.process->transcript();
  // The author is still the first peer while the sender is us, which shows that the message was
  // relayed and not sent directly.
  EXPECT_EQ(field(*line, "from"), first.id.toBase58());
  EXPECT_EQ(field(*line, "via"), host_->peerId().toBase58());
  auto ours = subscription_->next(20s);
  ASSERT_TRUE(ours.ok()) << ours.message();
  EXPECT_EQ(toString(ours->data), "relayed-by-mirl");
}

TEST_F(PubsubJsInterop, FloodsubPeerAlsoHearsWhatGossipsubPeersPublish) {
  JsPeer& gossip = startJs({"--router", "gossipsub"});
  JsPeer& flood = startJs({"--router", "floodsub"});
  ASSERT_TRUE(gossip.process && flood.process);
  // The wait covers the gossipsub peer alone: floodsub has no mesh, so the other peer is ready
  // once startJs returns.
  EXPECT_TRUE(eventually([&] { return inOurMesh(gossip.id); }));
  gossip.ask("publish " + kTopic + " to-the-flood", "PUBLISHED");
  auto line = flood.process->expect("MESSAGE", 20s, "data=" + hexOf(asBytes("to-the-flood")));
  ASSERT_TRUE(line.has_value()) << flood.process->transcript();
  EXPECT_EQ(field(*line, "from"), gossip.id.toBase58());
  // The reverse direction: a floodsub author's message must cross our router to the gossipsub peer
  // with its author unchanged.
  flood.ask("publish " + kTopic + " from-the-flood", "PUBLISHED");
  line = gossip.process->expect("MESSAGE", 20s, "data=" + hexOf(asBytes("from-the-flood")));
  ASSERT_TRUE(line.has_value()) << gossip.process->transcript();
  EXPECT_EQ(field(*line, "from"), flood.id.toBase58());
}

}  // namespace
}  // namespace p2p::interop
