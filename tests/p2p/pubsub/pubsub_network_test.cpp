// Routers on hosts over 127.0.0.1: every message reaches every subscriber
// exactly once across redundant paths, our own come back locally, and
// forged, unsigned or oversized input from a peer goes nowhere.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "p2p/identify/identify_message.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/net/length_delimited.hpp"
#include "pubsub_network_support.hpp"

namespace p2p::pubsub::testing {
namespace {

const std::string kTopic = "mirl-test-topic";

// Limits of a node's links shrunk so that stalls, cuts and retries come
// within a second or two rather than the production ten seconds.
const LinkConfig kShortLinks{
    .maxQueuedBytes = 1024 * 1024,
    .stallLimit = 2s,
    .streamRetry = 2s,
    .maxMessageWait = 4s,
};

// Everything `subscription` receives until it stays quiet for `quiet`.
std::vector<ReceivedMessage> drain(TopicSubscription& subscription,
                                   std::chrono::milliseconds quiet = 1500ms) {
  std::vector<ReceivedMessage> got;
  while (auto message = subscription.next(quiet)) got.push_back(std::move(*message));
  return got;
}

TEST(PubsubNetwork, EveryMessageReachesEverySubscriberExactlyOnce) {
  // A ring of four with one chord: several paths between most pairs.
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 4; ++i) {
    nodes.push_back(startNode());
    ASSERT_TRUE(nodes.back());
  }
  std::vector<std::unique_ptr<TopicSubscription>> subscriptions;
  for (auto& node : nodes) {
    auto subscription = node->pubsub->subscribe(kTopic);
    ASSERT_TRUE(subscription.ok()) << subscription.message();
    subscriptions.push_back(std::move(*subscription));
  }
  const std::vector<std::pair<int, int>> links{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}};
  for (auto [from, to] : links) {
    auto connected = nodes[from]->host->connect(nodes[to]->id(), {addressOf(*nodes[to]->host)});
    ASSERT_TRUE(connected.ok()) << connected.message();
  }
  for (auto [a, b] : links) {
    ASSERT_TRUE(eventually([&] { return knowsInTopic(*nodes[a], nodes[b]->id(), kTopic); }));
    ASSERT_TRUE(eventually([&] { return knowsInTopic(*nodes[b], nodes[a]->id(), kTopic); }));
    // Forwarding runs along the mesh, which the heartbeat builds.
    ASSERT_TRUE(eventually([&] { return meshHas(*nodes[a], nodes[b]->id(), kTopic); }));
    ASSERT_TRUE(eventually([&] { return meshHas(*nodes[b], nodes[a]->id(), kTopic); }));
  }

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto sent = nodes[i]->pubsub->publish(kTopic, asBytes("hello from " + std::to_string(i)));
    ASSERT_TRUE(sent.ok()) << sent.message();
  }

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    std::map<std::string, int> count;
    for (const auto& message : drain(*subscriptions[i])) {
      ++count[toString(message.data)];
      auto author = PeerId::fromBytes(message.from);
      ASSERT_TRUE(author.ok());
      const std::size_t from = static_cast<std::size_t>(
          std::find_if(nodes.begin(), nodes.end(),
                       [&](const auto& node) { return node->id() == *author; }) -
          nodes.begin());
      ASSERT_LT(from, nodes.size());
      EXPECT_EQ(toString(message.data), "hello from " + std::to_string(from));
      EXPECT_EQ(message.topics, std::vector<std::string>{kTopic});
      EXPECT_EQ(message.seqno.size(), kSeqnoSize);
      // Our own comes back from ourselves; the others from a neighbour.
      EXPECT_EQ(message.receivedFrom == nodes[i]->id(), from == i);
    }
    ASSERT_EQ(count.size(), nodes.size());
    for (const auto& [text, times] : count) EXPECT_EQ(times, 1) << text;
  }
}

// A newcomer hears what a relay forwards from the moment the relay knows its
// subscription: the relay's mesh is below dLow, so the relay grafts it then
// rather than at its next heartbeat (which would come too late for these
// messages and offer the newcomer no gossip of them either, gossip going
// only to peers outside the mesh).
TEST(PubsubNetwork, ANewcomerHearsWhatIsForwardedAsSoonAsItsSubscriptionIsKnown) {
  auto pair = startMeshPair(kTopic);
  auto newcomer = startNode();
  ASSERT_TRUE(pair && newcomer);
  auto& author = pair->dialler;
  auto& relay = pair->listener;
  auto atNewcomer = newcomer->pubsub->subscribe(kTopic);
  ASSERT_TRUE(atNewcomer.ok());

  // The newcomer reaches the author only through the relay.
  ASSERT_TRUE(newcomer->host->connect(relay->id(), {addressOf(*relay->host)}).ok());
  ASSERT_TRUE(eventually([&] { return knowsInTopic(*relay, newcomer->id(), kTopic); }, 20s, 1ms));
  constexpr int kLines = 5;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(author->pubsub->publish(kTopic, asBytes("line " + std::to_string(i))).ok());
  }

  std::map<std::string, int> count;
  for (int i = 0; i < kLines; ++i) {
    auto message = (*atNewcomer)->next(10s);
    ASSERT_TRUE(message.ok()) << "got " << i << " of " << kLines << ": " << message.message();
    ++count[toString(message->data)];
  }
  for (const auto& message : drain(**atNewcomer)) ++count[toString(message.data)];
  ASSERT_EQ(count.size(), static_cast<std::size_t>(kLines));
  for (const auto& [text, times] : count) EXPECT_EQ(times, 1) << text;
}

// A relay that reads messages one after another within its flush interval
// forwards them all in one write: each forward written at once would cost a
// seal, a system call and a wake-up of the next peer per message.
TEST(PubsubNetwork, ForwardsReadWithinAFlushIntervalLeaveInOneWrite) {
  LinkConfig slowFlush;
  slowFlush.flushInterval = 3s;
  RouterConfig noHeartbeat;  // so that no heartbeat flush writes meanwhile
  noHeartbeat.heartbeatInterval = 60s;
  auto author = startNode();
  auto relay = startNode(slowFlush, noHeartbeat);
  auto reader = startNode();
  ASSERT_TRUE(author && relay && reader);
  auto atRelay = relay->pubsub->subscribe(kTopic);
  auto atReader = reader->pubsub->subscribe(kTopic);
  auto atAuthor = author->pubsub->subscribe(kTopic);
  ASSERT_TRUE(atRelay.ok() && atReader.ok() && atAuthor.ok());
  // The reader hears the author only through the relay.
  ASSERT_TRUE(author->host->connect(relay->id(), {addressOf(*relay->host)}).ok());
  ASSERT_TRUE(reader->host->connect(relay->id(), {addressOf(*relay->host)}).ok());
  ASSERT_TRUE(eventually([&] {
    return meshHas(*relay, author->id(), kTopic) && meshHas(*relay, reader->id(), kTopic) &&
           meshHas(*author, relay->id(), kTopic) && meshHas(*reader, relay->id(), kTopic);
  }));

  ASSERT_TRUE(author->pubsub->publish(kTopic, asBytes("line 0")).ok());
  ASSERT_TRUE(receives(**atReader, "line 0", 10s));
  const std::uint64_t writesBefore = serviceStats(*relay).writes;
  constexpr int kLines = 5;
  for (int i = 1; i <= kLines; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(author->pubsub->publish(kTopic, asBytes(line)).ok());
    // Read by the relay before the next is published: each in a turn of its own.
    ASSERT_TRUE(receives(**atRelay, line, 10s)) << line;
  }
  for (int i = 1; i <= kLines; ++i) {
    ASSERT_TRUE(receives(**atReader, "line " + std::to_string(i), 10s)) << i;
  }
  EXPECT_EQ(serviceStats(*relay).writes - writesBefore, 1u);
}

// Writes length-prefixed RPC frames on a stream from a host that has no
// router of its own.
class RawPeer {
 public:
  RawPeer() : host_(startHost()) {}

  Status connectTo(Node& node) { return host_->connect(node.id(), {addressOf(*node.host)}); }

  // Opens a pubsub stream to `peer` and writes `bytes` on it; returns once
  // written and the stream has been read to its end (or cut) by the other
  // side, or `linger` passed.
  Status send(const PeerId& peer, Bytes bytes, std::chrono::milliseconds linger) {
    auto done = host_->run<bool>(
        [peer, bytes = std::move(bytes), linger](std::shared_ptr<Host> host) -> Task<Result<bool>> {
          std::vector<std::string> protocols{std::string(kGossipsubV11Id)};
          auto opened = co_await host->newStream(peer, protocols);
          if (!opened) co_return opened.error();
          auto written = co_await opened->stream->write(bytes);
          if (!written) co_return written.error();
          AsyncSignal never(host->executor());
          co_await never.waitUntil(std::chrono::steady_clock::now() + linger);
          opened->stream->reset();
          co_return true;
        },
        20s);
    if (!done) return done.error();
    return {};
  }

 private:
  std::unique_ptr<HostFacade> host_;
};

TEST(PubsubNetwork, ForgedUnsignedAndOversizedInputFromAPeerGoesNowhere) {
  auto pair = startMeshPair(kTopic);
  ASSERT_TRUE(pair);
  auto& target = pair->listener;
  auto& neighbour = pair->dialler;
  auto& atTarget = pair->atListener;
  auto& atNeighbour = pair->atDialler;

  // The injector signs with a key of its own: it can make valid messages of
  // its own authorship and nothing else.
  auto injectorKey = PrivateKey::generateEd25519();
  ASSERT_TRUE(injectorKey.ok());
  const PeerId author = PeerId::fromPublicKey(injectorKey->publicKey());
  RawPeer injector;
  ASSERT_TRUE(injector.connectTo(*target).ok());

  auto sign = [&](const std::string& text, std::uint64_t seqno) {
    return *signMessage(*injectorKey, author, toBytes(text), seqno, {kTopic});
  };
  Message badSignature = sign("forged", 1);
  badSignature.data = toBytes("forged, changed after signing");
  Message unsigned_ = sign("unsigned", 2);
  unsigned_.signature.reset();
  Message wrongAuthor = sign("in someone else's name", 3);
  wrongAuthor.from = neighbour->id().bytes();
  Message inTargetsName = sign("in the target's name", 4);
  inTargetsName.from = target->id().bytes();
  const Message genuine = sign("genuine", 5);

  Rpc rpc;
  rpc.subscriptions = {{true, kTopic}};
  rpc.messages = {badSignature, unsigned_, wrongAuthor, inTargetsName, genuine};
  ASSERT_TRUE(injector.send(target->id(), frameDelimited(encodeRpc(rpc)), 500ms).ok());

  for (auto* subscription : {atTarget.get(), atNeighbour.get()}) {
    auto got = drain(*subscription);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(toString(got[0].data), "genuine");
    EXPECT_EQ(got[0].from, author.bytes());
  }
  auto stats = target->pubsub->inspect<RouterStats>(
      [](PubsubService& service) { return service.router().stats(); });
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->invalid, 3u);
  EXPECT_EQ(stats->selfAuthored, 1u);

  // A frame announcing more than 1 MiB costs the sender its stream; the
  // router goes on.
  Bytes oversized = encodeVarint(kMaxRpcSize + 1);
  oversized.resize(oversized.size() + 1000, 0);
  ASSERT_TRUE(injector.send(target->id(), oversized, 300ms).ok());
  EXPECT_TRUE(eventually([&] {
    auto dropped = target->pubsub->inspect<std::uint64_t>(
        [](PubsubService& service) { return service.stats().badStreams; });
    return dropped.ok() && *dropped == 1;
  }));
  ASSERT_TRUE(neighbour->pubsub->publish(kTopic, asBytes("still routing")).ok());
  auto after = atTarget->next(5s);
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(toString(after->data), "still routing");
}

TEST(PubsubNetwork, BlockingSubscriptionEndsOnStopCancelAndClose) {
  auto node = startNode();
  ASSERT_TRUE(node);
  auto first = node->pubsub->subscribe(kTopic);
  auto second = node->pubsub->subscribe(kTopic);
  ASSERT_TRUE(first.ok() && second.ok());

  std::stop_source stop;
  std::thread waiter([&] { EXPECT_FALSE((*first)->next(stop.get_token()).ok()); });
  EXPECT_TRUE(eventually([&] { return (*first)->waiting() == 1; }));
  stop.request_stop();
  waiter.join();

  EXPECT_FALSE((*first)->next(50ms).ok());  // times out
  ASSERT_TRUE(node->pubsub->publish(kTopic, asBytes("own")).ok());
  auto own = (*first)->next(5s);
  ASSERT_TRUE(own.ok()) << own.message();
  EXPECT_EQ(own->receivedFrom, node->id());

  std::thread cancelled([&] { EXPECT_FALSE((*first)->next(std::stop_token{}).ok()); });
  EXPECT_TRUE(eventually([&] { return (*first)->waiting() == 1; }));
  (*first)->cancel();
  cancelled.join();

  std::thread closed([&] {
    (void)(*second)->next(std::stop_token{});  // the "own" message
    EXPECT_FALSE((*second)->next(std::stop_token{}).ok());
  });
  EXPECT_TRUE(eventually([&] { return (*second)->waiting() == 1; }));
  ASSERT_TRUE(node->pubsub->close().ok());
  closed.join();
  EXPECT_FALSE(node->pubsub->publish(kTopic, asBytes("late")).ok());
  EXPECT_FALSE(node->pubsub->subscribe(kTopic).ok());
}

// A reader blocked without a deadline (as the application's dispatcher
// waits) is woken for every message, however they come: each alone, or many
// read in one turn of the I/O thread.
TEST(PubsubNetwork, AReaderBlockedWithoutADeadlineIsWokenForEveryMessage) {
  auto pair = startMeshPair(kTopic);
  ASSERT_TRUE(pair);
  constexpr int kAlone = 5;
  constexpr int kBurst = 50;
  std::stop_source stop;
  std::promise<std::vector<std::string>> done;
  std::thread reader([&] {
    std::vector<std::string> got;
    while (got.size() < kAlone + kBurst) {
      auto message = pair->atListener->next(stop.get_token());
      if (!message) break;
      got.push_back(toString(message->data));
    }
    done.set_value(std::move(got));
  });
  auto result = done.get_future();
  for (int i = 0; i < kAlone; ++i) {
    ASSERT_TRUE(eventually([&] { return pair->atListener->waiting() == 1; }));
    ASSERT_TRUE(pair->dialler->pubsub->publish(kTopic, asBytes("alone " + std::to_string(i))).ok());
  }
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(pair->dialler->pubsub->publish(kTopic, asBytes("burst " + std::to_string(i))).ok());
  }
  const bool allCame = result.wait_for(20s) == std::future_status::ready;
  stop.request_stop();
  reader.join();
  ASSERT_TRUE(allCame) << "the reader was left waiting";
  const auto got = result.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAlone + kBurst));
  EXPECT_EQ(got.front(), "alone 0");
  EXPECT_EQ(got.back(), "burst " + std::to_string(kBurst - 1));
}

TEST(PubsubNetwork, CloseSendsWhatIsQueuedThenEnds) {
  auto pair = startMeshPair(kTopic);
  ASSERT_TRUE(pair);
  auto& sender = pair->dialler;
  auto& subscription = pair->atListener;

  // Megabytes queued behind the socket when close begins; the reader keeps
  // the subscription queue from overflowing.
  constexpr int kCount = 60;
  std::set<std::string> got;
  std::thread reader([&] {
    // Bounded, and long enough for a slow machine to sign the first ones.
    while (auto message = subscription->next(60s)) {
      got.insert(toString(message->data).substr(0, 8));
      if (got.size() == kCount) break;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    std::string text = "m" + std::to_string(1000000 + i).substr(1);
    text.resize(64 * 1024, '.');
    ASSERT_TRUE(sender->pubsub->publish(kTopic, asBytes(text)).ok());
  }
  // A limit no loaded test machine reaches: what is checked is that close
  // waits for the queue, not how fast it drains.
  ASSERT_TRUE(sender->pubsub->close(30s).ok());
  ASSERT_TRUE(sender->host->close().ok());
  reader.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(subscription->dropped(), 0u);
}

// A host without pubsub that announces the topic and reads what a node sends
// it only when told to: until then, what is for it waits in the node's queue.
class LaggingPeer {
 public:
  LaggingPeer() : host_(startHost()), streams_(std::make_shared<Streams>()) {
    auto streams = streams_;
    auto installed = host_->run<bool>(
        [streams](std::shared_ptr<Host> host) -> Task<Result<bool>> {
          std::weak_ptr<Host> weak = host;
          host->setStreamHandler(
              std::string(kGossipsubV11Id), [weak, streams](ProtocolStream stream) -> Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                std::vector<std::string> protocols;
                protocols.emplace_back(kGossipsubV11Id);
                auto back = co_await self->newStream(stream.connection.remotePeer, protocols);
                if (!back) co_return;
                streams->fromNode = stream.stream;
                streams->toNode = back->stream;
                Rpc hello;
                hello.subscriptions.push_back(SubOpts{true, kTopic});
                (void)co_await back->stream->write(frameDelimited(encodeRpc(hello)));
                // Held until the connection ends; the node never writes here.
                std::array<std::uint8_t, 16> ignored{};
                (void)co_await back->stream->readSome(ignored);
              });
          co_return true;
        },
        20s);
    EXPECT_TRUE(installed.ok());
  }

  HostFacade& host() { return *host_; }

  // Writes on its own stream to the node.
  Status write(Bytes bytes) {
    auto streams = streams_;
    auto done = host_->run<bool>(
        [streams, bytes = std::move(bytes)](std::shared_ptr<Host>) -> Task<Result<bool>> {
          if (!streams->toNode) co_return makeError("no stream to the node yet");
          auto written = co_await streams->toNode->write(bytes);
          if (!written) co_return written.error();
          co_return true;
        },
        20s);
    if (!done) return done.error();
    return {};
  }

  // Reads what the node sent, up to and with the message whose data is
  // `last`; the data of every message read.
  Result<std::vector<Bytes>> readMessagesUntil(Bytes last) {
    auto streams = streams_;
    return host_->run<std::vector<Bytes>>(
        [streams, last = std::move(last)](
            std::shared_ptr<Host>) -> Task<Result<std::vector<Bytes>>> {
          if (!streams->fromNode) co_return makeError("no stream from the node yet");
          BufferedReader reader(*streams->fromNode);
          std::vector<Bytes> got;
          while (got.empty() || got.back() != last) {
            auto frame = co_await readPeerMessage(reader, kMaxRpcSize);
            if (!frame || frame->kind != PeerMessage::Kind::kMessage) {
              co_return makeError("the node's stream ended early");
            }
            auto rpc = decodeRpc(frame->payload);
            if (!rpc) co_return rpc.error();
            for (auto& message : rpc->messages) got.push_back(message.data.value_or(Bytes{}));
          }
          co_return got;
        },
        20s);
  }

 private:
  struct Streams {
    StreamPtr fromNode;
    StreamPtr toNode;
  };
  std::unique_ptr<HostFacade> host_;
  std::shared_ptr<Streams> streams_;
};

// A node in the topic, connected to a sink peer that it knows is in the
// topic too and that never reads.
struct SenderAndSink {
  std::unique_ptr<Node> sender;
  std::unique_ptr<TopicSubscription> own;
  std::unique_ptr<LaggingPeer> sink;  // never told to read
};

std::optional<SenderAndSink> startSenderAndSink(LinkConfig links = {}) {
  SenderAndSink pair{startNode(links), nullptr, std::make_unique<LaggingPeer>()};
  if (!pair.sender || !pair.sink) return std::nullopt;
  auto own = pair.sender->pubsub->subscribe(kTopic);
  if (!own.ok()) return std::nullopt;
  pair.own = std::move(*own);
  const PeerId sinkId = pair.sink->host().peerId();
  if (!pair.sender->host->connect(sinkId, {addressOf(pair.sink->host())}).ok()) {
    return std::nullopt;
  }
  if (!eventually([&] { return knowsInTopic(*pair.sender, sinkId, kTopic); })) return std::nullopt;
  return pair;
}

// A message waiting for a slow peer that the peer meanwhile sends us itself
// (it had it from another path) is not sent to it any more.
TEST(PubsubNetwork, AMessageWaitingForAPeerThatSendsItToUsIsNotSentToIt) {
  auto node = startNode();
  LaggingPeer lagging;
  RawPeer injector;
  ASSERT_TRUE(node);
  auto own = node->pubsub->subscribe(kTopic);
  ASSERT_TRUE(own.ok());
  const PeerId laggingId = lagging.host().peerId();
  ASSERT_TRUE(node->host->connect(laggingId, {addressOf(lagging.host())}).ok());
  ASSERT_TRUE(eventually([&] { return meshHas(*node, laggingId, kTopic); }));
  ASSERT_TRUE(injector.connectTo(*node).ok());

  auto key = PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  const PeerId author = PeerId::fromPublicKey(key->publicKey());
  auto message = [&](std::uint64_t seqno) {
    // 64 KiB each: twelve are three times the window the peer never opens.
    return *signMessage(*key, author, Bytes(64 * 1024, static_cast<std::uint8_t>(seqno)), seqno,
                        {kTopic});
  };
  auto framed = [](const Message& one) { return frameDelimited(encodeRpc(Rpc{{}, {one}, {}})); };
  Bytes burst;
  for (std::uint64_t seqno = 1; seqno <= 12; ++seqno) {
    const Bytes frame = framed(message(seqno));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(injector.send(node->id(), burst, 300ms).ok());
  const Bytes lastId = messageId(message(12));
  ASSERT_TRUE(eventually([&] {
    auto seen = node->pubsub->inspect<bool>(
        [&](PubsubService& service) { return service.router().hasSeen(lastId); });
    return seen.ok() && *seen;
  }));

  ASSERT_TRUE(lagging.write(framed(message(12))).ok());
  EXPECT_TRUE(eventually([&] {
    auto unneeded = node->pubsub->inspect<std::uint64_t>(
        [](PubsubService& service) { return service.stats().framesUnneeded; });
    return unneeded.ok() && *unneeded == 1;
  }));

  ASSERT_TRUE(injector.send(node->id(), framed(message(13)), 300ms).ok());
  auto got = lagging.readMessagesUntil(message(13).data.value());
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_EQ(got->size(), 12u);
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(got->at(i), message(i + 1).data.value());
}

// A paced flush scheduled in the same turn as the service stops: its
// coroutine starts in a later turn, once stop() let go of the host, and must
// find the service stopped rather than reach for the host.
TEST(PubsubNetwork, AFlushScheduledAsTheServiceStopsFindsItStopped) {
  LinkConfig paced;
  paced.flushInterval = 1h;
  auto node = startNode(paced);
  ASSERT_TRUE(node);
  const Bytes empty = encodeRpc(Rpc{});
  auto readAnRpc = [&](bool thenStop) {
    return node->pubsub->inspect<bool>([&, thenStop](PubsubService& service) {
      PeerLink link(node->host->executor(), node->id(), service.linkConfig());
      LinkOwner& owner = service;
      const bool taken = owner.frameReceived(link, empty).ok();
      if (thenStop) service.stop();
      return taken;
    });
  };
  auto first = readAnRpc(false);  // its flush goes at the end of the turn
  ASSERT_TRUE(first.ok() && *first);
  auto second = readAnRpc(true);  // within the interval: its flush waits
  ASSERT_TRUE(second.ok() && *second);
  auto stopped =
      node->pubsub->inspect<bool>([](PubsubService& service) { return service.isStopped(); });
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
}

// A peer that lists pubsub but did not take our stream when we opened it
// (on a saturated machine a negotiation times out now and then) is tried
// again while it stays connected: without our stream it would hear nothing
// from us for as long as the connection lasts.
TEST(PubsubNetwork, APeerThatDidNotTakeOurStreamIsTriedAgain) {
  auto node = startNode(kShortLinks);
  auto peer = startHost();
  ASSERT_TRUE(node && peer);
  auto own = node->pubsub->subscribe(kTopic);
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(peer->connect(node->id(), {addressOf(*node->host)}).ok());
  const PeerId peerId = peer->peerId();
  auto knownProtocols = [&] {
    auto known = node->host->run<std::vector<std::string>>(
        [peerId](std::shared_ptr<Host> host) -> Task<Result<std::vector<std::string>>> {
          co_return host->peerStore().protocols(peerId);
        },
        5s);
    return known ? *known : std::vector<std::string>{};
  };
  ASSERT_TRUE(eventually([&] { return !knownProtocols().empty(); }));

  // The peer tells the node it speaks gossipsub before it does, and is kept
  // from telling it again when it starts to (it pushes no more identify to
  // the node), so only a second try of the node's can find it.
  const PeerId nodeId = node->id();
  auto told = peer->run<bool>(
      [nodeId](std::shared_ptr<Host> host) -> Task<Result<bool>> {
        host->peerStore().setProtocols(nodeId, {});
        identify::IdentifyMessage update;
        update.protocols = host->protocols();
        update.protocols.emplace_back(kGossipsubV11Id);
        std::vector<std::string> push{std::string(identify::kPushProtocolId)};
        auto opened = co_await host->newStream(nodeId, push);
        if (!opened) co_return opened.error();
        auto written = co_await identify::writeMessage(*opened->stream, update);
        if (!written) co_return written.error();
        (void)co_await opened->stream->closeWrite();
        co_return true;
      },
      20s);
  ASSERT_TRUE(told.ok()) << told.message();
  auto refused = [&] { return serviceStats(*node).streamsRefused; };
  ASSERT_TRUE(eventually([&] { return refused() == 1; }));

  auto opened = std::make_shared<std::atomic<int>>(0);
  auto installed = peer->run<bool>(
      [opened](std::shared_ptr<Host> host) -> Task<Result<bool>> {
        host->setStreamHandler(std::string(kGossipsubV11Id),
                               [opened](ProtocolStream stream) -> Task<void> {
                                 ++*opened;
                                 std::array<std::uint8_t, 64> ignored{};
                                 while (true) {
                                   auto read = co_await stream.stream->readSome(ignored);
                                   if (!read || *read == 0) break;
                                 }
                               });
        co_return true;
      },
      5s);
  ASSERT_TRUE(installed.ok());
  EXPECT_TRUE(eventually([&] { return opened->load() == 1; }));
  EXPECT_EQ(refused(), 1u);
}

TEST(PubsubNetwork, CloseGivesUpOnAPeerThatDoesNotRead) {
  auto pair = startSenderAndSink();
  ASSERT_TRUE(pair);
  auto& sender = pair->sender;
  // Far beyond the muxer's window, which the sink never opens again.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(sender->pubsub->publish(kTopic, Bytes(256 * 1024, 7)).ok());
  }
  // The clock starts once the I/O thread has signed and queued the burst
  // (a slow machine takes seconds for that); what is timed is the flush.
  ASSERT_TRUE(sender->pubsub->inspect<bool>([](PubsubService&) { return true; }).ok());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender->pubsub->close(300ms).ok());
  // Bounded by the flush limit, not by the peer (which never reads).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(PubsubNetwork, APeerThatReadsNothingGetsGapsThenIsCut) {
  auto pair = startSenderAndSink(kShortLinks);
  ASSERT_TRUE(pair);
  auto& sender = pair->sender;
  // A burst of 4 MiB: what does not fit the peer's 1 MiB is dropped.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(sender->pubsub->publish(kTopic, Bytes(512 * 1024, 7)).ok());
  }
  auto stats = [&] { return serviceStats(*sender); };
  // At the bound what is for it is dropped; having taken nothing for the
  // stall limit, it is cut. Both bound the queue; on a slow machine the cut
  // can come before the burst has reached the bound.
  EXPECT_TRUE(eventually([&] { return stats().framesDropped > 0 || stats().stalledPeers == 1; }));
  EXPECT_TRUE(eventually([&] { return stats().stalledPeers == 1; }));
  auto writable = sender->pubsub->inspect<std::vector<PeerId>>(
      [](PubsubService& service) { return service.writablePeers(); });
  ASSERT_TRUE(writable.ok());
  EXPECT_TRUE(writable->empty());
}

// A peer that never reads but keeps talking is alive as far as we can tell
// (a starved process reads late, not never): it is held at the queue bound,
// what waited too long for it is dropped, and it is cut only once it falls
// silent too.
TEST(PubsubNetwork, APeerThatTalksButNeverReadsIsHeldAtTheBoundUntilItFallsSilent) {
  // Room for the test thread's pauses between two words of the peer.
  LinkConfig links = kShortLinks;
  links.stallLimit = 3s;
  links.maxMessageWait = 5s;
  auto pair = startSenderAndSink(links);
  ASSERT_TRUE(pair);
  auto& sender = pair->sender;
  // 2.5 MiB: a window's worth leaves, 1 MiB waits, the rest is dropped.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(sender->pubsub->publish(kTopic, Bytes(64 * 1024, 7)).ok());
  }
  auto stats = [&] { return serviceStats(*sender); };
  const auto talk = [&] { return pair->sink->write(frameDelimited(encodeRpc(Rpc{}))).ok(); };
  // Talking all along: the messages expire (past the stall limit too), and
  // the peer is not cut.
  EXPECT_TRUE(eventually([&] { return talk() && stats().framesExpired > 0; }, 20s, 250ms));
  EXPECT_GT(stats().framesDropped, 0u);
  EXPECT_EQ(stats().stalledPeers, 0u);
  // Silent now: cut.
  EXPECT_TRUE(eventually([&] { return stats().stalledPeers == 1; }));
}

// A peer too slow to read for a while (a slow link, a laptop waking up) is
// cut; once it reads again it gets a fresh stream and hears the topic again,
// and we still hear it.
TEST(PubsubNetwork, APeerCutForNotReadingHearsTheTopicAgainOnceItReads) {
  auto pair = startMeshPair(kTopic, kShortLinks);
  ASSERT_TRUE(pair);
  auto& sender = pair->dialler;
  auto& slow = pair->listener;
  auto& own = pair->atDialler;
  auto& heard = pair->atListener;

  // The slow node's I/O thread is held: it reads nothing, on any stream.
  HeldIoThread held(*slow->host);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(sender->pubsub->publish(kTopic, Bytes(64 * 1024, 7)).ok());
  }
  auto stats = [&] { return serviceStats(*sender); };
  const bool cut = eventually([&] { return stats().stalledPeers == 1; });
  held.release();
  ASSERT_TRUE(cut);
  // What waited was dropped with the cut; the subscription's queue holds
  // what got through before it.
  while (heard->next(0ms)) {
  }

  // A fresh stream after the pause, and the topic is heard on it.
  ASSERT_TRUE(eventually([&] { return knowsInTopic(*sender, slow->id(), kTopic); }));
  ASSERT_TRUE(sender->pubsub->publish(kTopic, asBytes("after the cut")).ok());
  EXPECT_TRUE(receives(*heard, "after the cut", 20s));
  ASSERT_TRUE(slow->pubsub->publish(kTopic, asBytes("from the slow one")).ok());
  EXPECT_TRUE(receives(*own, "from the slow one", 20s));
}

TEST(PubsubNetwork, PublishReturnsWhileTheIoThreadIsBusyAndKeepsEachCallersOrder) {
  auto pair = startMeshPair(kTopic);
  ASSERT_TRUE(pair);
  auto& sender = pair->dialler;
  auto& subscription = pair->atListener;

  // The sender's I/O thread is held until every publish call has returned:
  // a call that waited for it would never return.
  HeldIoThread held(*sender->host);
  constexpr int kPerThread = 12;  // two threads' worth fits the receiving queue
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 2; ++caller) {
    callers.emplace_back([&, caller] {
      for (int i = 0; i < kPerThread; ++i) {
        auto sent = sender->pubsub->publish(
            kTopic, asBytes(std::to_string(caller) + ":" + std::to_string(i)));
        EXPECT_TRUE(sent.ok()) << sent.message();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // Refusals need no I/O thread either.
  EXPECT_EQ(sender->pubsub->publish(kTopic, Bytes(kMaxRpcSize, 1)).message(),
            "message larger than 1 MiB");
  EXPECT_EQ(sender->pubsub->publish("", asBytes("x")).message(), "empty topic");
  held.release();

  std::map<int, int> next;  // per caller: the index expected next
  for (int got = 0; got < 2 * kPerThread; ++got) {
    auto message = subscription->next(20s);
    ASSERT_TRUE(message.ok()) << message.message();
    const std::string text = toString(message->data);
    const int caller = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[caller]++) << text;
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);

  ASSERT_TRUE(sender->pubsub->close().ok());
  const auto late = sender->pubsub->publish(kTopic, asBytes("late"));
  EXPECT_EQ(late.message(), "pubsub is closed");
  EXPECT_TRUE(late.is(p2p::ErrorKind::kClosed));
}

TEST(PubsubNetwork, ClosingTheHostFirstEndsPubsubToo) {
  auto node = startNode();
  ASSERT_TRUE(node);
  auto subscription = node->pubsub->subscribe(kTopic);
  ASSERT_TRUE(subscription.ok());
  std::thread waiter([&] {
    auto next = (*subscription)->next(20s);
    EXPECT_TRUE(next.is(ErrorKind::kClosed)) << next.message();
  });
  // The router notices at its next heartbeat, ends its subscriptions and
  // lets go of the host.
  ASSERT_TRUE(node->host->close().ok());
  waiter.join();
  EXPECT_FALSE(node->pubsub->publish(kTopic, asBytes("late")).ok());
  (void)node->pubsub->close();
}

TEST(PubsubNetwork, IoThreadSubscriptionQueueKeepsItsBoundAndEndsOnCancel) {
  auto host = startHost();
  ASSERT_TRUE(host);
  auto outcome = host->run<std::string>(
      [](std::shared_ptr<Host> onIo) -> Task<Result<std::string>> {
        RouterConfig config;
        config.subscriptionQueue = 32;
        auto service = PubsubService::start(onIo, config);
        if (!service) co_return service.error();
        auto subscription = (*service)->subscribe(kTopic);
        if (!subscription) co_return subscription.error();
        for (int i = 0; i < 40; ++i) {
          if (!(*service)->publish(kTopic, toBytes("m" + std::to_string(i)))) {
            co_return makeError("publish failed");
          }
        }
        std::string seen = "dropped=" + std::to_string((*subscription)->dropped());
        auto first = co_await (*subscription)->next();
        seen += " first=" + (first ? toString(first->data) : first.message());
        (*subscription)->cancel();
        std::size_t left = 0;
        while ((co_await (*subscription)->next()).ok()) ++left;
        seen += " left=" + std::to_string(left);
        (*service)->stop();
        co_return seen;
      },
      20s);
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  // Queued messages are still handed out after cancel, then next() fails.
  EXPECT_EQ(*outcome, "dropped=8 first=m0 left=31");
}

TEST(PubsubNetwork, ASubscriptionQueueTakesItsBoundsFromTheConfigurationGivenAtStart) {
  RouterConfig router;
  router.subscriptionQueue = 4;
  auto node = startNode({}, router);
  ASSERT_TRUE(node);
  auto subscription = node->pubsub->subscribe(kTopic);
  ASSERT_TRUE(subscription.ok());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(node->pubsub->publish(kTopic, asBytes("m" + std::to_string(i))).ok());
  }
  EXPECT_TRUE(eventually([&] { return (*subscription)->dropped() == 6; }));
  int kept = 0;
  while ((*subscription)->next(0ms)) ++kept;
  EXPECT_EQ(kept, 4);
}

TEST(PubsubNetwork, PublishRefusesMessagesOverOneMebibyte) {
  auto node = startNode();
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->pubsub->publish(kTopic, Bytes(kMaxRpcSize, 1)).ok());
  EXPECT_TRUE(node->pubsub->publish(kTopic, Bytes(1000, 1)).ok());
}

}  // namespace
}  // namespace p2p::pubsub::testing
