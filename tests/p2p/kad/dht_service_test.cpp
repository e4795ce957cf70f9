// The DHT on real hosts over 127.0.0.1: mode and identify, answers to every
// request kind (several on one stream), bad input, peers leaving the table,
// and the host's peer routing.
#include <gtest/gtest.h>

#include "dht_test_support.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p::kad {
namespace {

using testing::DhtNode;
using testing::eventually;
using testing::LogCapture;

// Held as a std::string because newStream takes its protocols as a vector of strings.
const std::string kKad(kProtocolId);

// What a peer got back on one stream after writing `bytes` and closing its
// side: the answers, and whether the stream ended cleanly.
struct StreamOutcome {
  // In order of arrival. Answers read before a reset or a bad message are kept.
  std::vector<Message> answers;
  // Set only when the reader reports the end of the stream. A reset, a read error or an invalid
  // message leaves it false.
  bool cleanEnd = false;
};

// Sends raw bytes rather than messages, so a test can also send what no encoder would produce. A
// stream that cannot be opened or written to fails the test here and yields an empty outcome with
// cleanEnd false.
StreamOutcome exchangeRaw(DhtNode& client, const PeerId& server, Bytes bytes) {
  // The captures are copies, but a coroutine lambda reads them from its closure, not from its own
  // frame. The closure must therefore live until the task has ended.
  auto outcome =
      client.run<StreamOutcome>([server, bytes](Dht&, Host& host) -> Task<Result<StreamOutcome>> {
        std::vector<std::string> protocols{kKad};
        auto opened = co_await host.newStream(server, std::move(protocols));
        if (!opened) co_return opened.error();
        // Everything is written before the first read, so all requests go out without waiting for
        // an answer between them.
        auto written = co_await opened->stream->write(bytes);
        if (!written) co_return written.error();
        (void)co_await opened->stream->closeWrite();
        StreamOutcome out;
        // One reader serves the whole loop, as it may already hold bytes of the next message when
        // it returns one.
        BufferedReader reader(*opened->stream);
        while (true) {
          auto read = co_await readMessage(reader, kMaxMessageSize);
          if (!read || read->kind == MessageRead::Kind::kInvalid) break;
          if (read->kind == MessageRead::Kind::kEnd) {
            out.cleanEnd = true;
            break;
          }
          out.answers.push_back(std::move(read->message));
        }
        co_return out;
      });
  EXPECT_TRUE(outcome.ok()) << outcome.message();
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded above and
  // the caller goes on with an empty outcome.
  return outcome ? *outcome : StreamOutcome{};
}

// Joins the framed messages with nothing between them. The receiver finds the borders by each
// frame's length prefix alone.
Bytes frames(const std::vector<Message>& messages) {
  Bytes out;
  for (const auto& message : messages) {
    const Bytes framed = frameMessage(message);
    out.insert(out.end(), framed.begin(), framed.end());
  }
  return out;
}

Message request(MessageType type, Bytes key = {}) {
  Message message;
  message.type = type;
  message.key = std::move(key);
  return message;
}

// A node enters a peer's table only while it lists the DHT protocol, so the tables on both sides
// show which mode each peer believes the other to be in.
TEST(KadDht, ModeFollowsReachabilityAndIdentifyTellsConnectedPeers) {
  LogCapture log;
  DhtNode automatic(false, &log);
  DhtNode server(true);
  EXPECT_FALSE(automatic.lists(kKad));
  EXPECT_TRUE(server.lists(kKad));
  ASSERT_TRUE(automatic.connectTo(server).ok());
  EXPECT_TRUE(eventually([&] { return automatic.inTable(server.id()); }));
  // The connection is the same for both, yet only the server is entered: the other side does not
  // list the protocol.
  EXPECT_FALSE(server.inTable(automatic.id()));

  // Sets the reachability and reads the mode back in a single call, so the value returned is the
  // mode right after the change.
  auto setReachability = [&](Reachability reachability) {
    return automatic.read<bool>([reachability](Dht& dht, Host&) {
      dht.setReachability(reachability);
      return dht.isServer();
    });
  };
  EXPECT_TRUE(setReachability(Reachability::kPublic));
  EXPECT_TRUE(automatic.lists(kKad));
  // No new connection is made here. The change of mode has to reach the server over the one that
  // is already open, hence the wait.
  EXPECT_TRUE(eventually([&] { return server.inTable(automatic.id()); }));
  EXPECT_FALSE(setReachability(Reachability::kPrivate));
  EXPECT_FALSE(automatic.lists(kKad));
  EXPECT_TRUE(eventually([&] { return !server.inTable(automatic.id()); }));
  // Unknown reachability after a private one leaves the node a client.
  EXPECT_FALSE(setReachability(Reachability::kUnknown));
  // Each change of mode is a notice (the node's log shows them).
  EXPECT_TRUE(log.contains(LogLevel::kNotice, "kad: server mode"));
  EXPECT_TRUE(log.contains(LogLevel::kNotice, "kad: client mode"));
}

TEST(KadDht, ServerAnswersEveryRequestKindOnOneStream) {
  DhtNode server(true);
  DhtNode other(true);
  DhtNode client(false);
  ASSERT_TRUE(other.connectTo(server).ok());
  ASSERT_TRUE(client.connectTo(server).ok());
  // Without this wait the server could answer FIND_NODE from an empty table. The client lists no
  // DHT protocol, so `other` is the one peer to expect there.
  ASSERT_TRUE(eventually([&] { return server.inTable(other.id()); }));

  Message put = request(MessageType::kPutValue, toBytes("/v/answer"));
  put.record = Record{toBytes("/v/answer"), toBytes("forty-two"), {}};
  Message addProvider = request(MessageType::kAddProvider, toBytes("cid-1"));
  // Names the sender and a third peer, so the answer to GET_PROVIDERS shows which of the two was
  // accepted.
  addProvider.providerPeers = {PeerInfo{client.id().bytes(), {client.address().bytes()}, {}},
                               PeerInfo{other.id().bytes(), {other.address().bytes()}, {}}};
  // The order matters: PUT_VALUE stands before the GET_VALUE that reads it, and ADD_PROVIDER
  // before GET_PROVIDERS. Answers come in the order of the requests, so the first six share their
  // index, while GET_PROVIDERS, the eighth request, is answers[6].
  const auto outcome =
      exchangeRaw(client, server.id(),
                  frames({request(MessageType::kPing), put,
                          request(MessageType::kGetValue, toBytes("/v/answer")),
                          request(MessageType::kFindNode, other.id().bytes()),
                          request(MessageType::kFindNode, toBytes("somewhere")),
                          request(MessageType::kFindNode, server.id().bytes()), addProvider,
                          request(MessageType::kGetProviders, toBytes("cid-1"))}));
  EXPECT_TRUE(outcome.cleanEnd);
  ASSERT_EQ(outcome.answers.size(), 7u);  // ADD_PROVIDER has no answer
  const auto& answers = outcome.answers;
  EXPECT_EQ(answers[0].type, MessageType::kPing);
  // PUT_VALUE is answered with the message as it was sent.
  EXPECT_EQ(answers[1], put);
  ASSERT_TRUE(answers[2].record.has_value());
  EXPECT_EQ(answers[2].record->value, toBytes("forty-two"));
  // The record was sent with this field empty, so the server must have filled it in.
  EXPECT_FALSE(answers[2].record->timeReceived.empty());
  // A peer it knows: exactly that one, with its address.
  ASSERT_EQ(answers[3].closerPeers.size(), 1u);
  EXPECT_EQ(answers[3].closerPeers[0].id, other.id().bytes());
  EXPECT_FALSE(answers[3].closerPeers[0].addrs.empty());
  // Any other key: the closest of its table, never the asker.
  ASSERT_EQ(answers[4].closerPeers.size(), 1u);
  EXPECT_EQ(answers[4].closerPeers[0].id, other.id().bytes());
  // Itself, with its own addresses.
  ASSERT_EQ(answers[5].closerPeers.size(), 1u);
  EXPECT_EQ(answers[5].closerPeers[0].id, server.id().bytes());
  EXPECT_FALSE(answers[5].closerPeers[0].addrs.empty());
  // Only the sender became a provider.
  EXPECT_EQ(answers[6].type, MessageType::kGetProviders);
  ASSERT_EQ(answers[6].providerPeers.size(), 1u);
  EXPECT_EQ(answers[6].providerPeers[0].id, client.id().bytes());
}

// All cases run against one server and one log, so each needs a log text of its own to be told
// from the others.
TEST(KadDht, BadInputResetsTheStreamWithALogLine) {
  LogCapture log;
  DhtNode server(true, &log);
  DhtNode client(false);
  ASSERT_TRUE(client.connectTo(server).ok());

  Message wrongKey = request(MessageType::kPutValue, toBytes("/v/a"));
  wrongKey.record = Record{toBytes("/v/b"), toBytes("x"), {}};
  Message wrongPublicKey = request(MessageType::kPutValue, Bytes{});
  // The client's own ID under "/pk/". Message and record use the same key, which leaves the value
  // as the only thing to refuse.
  const Bytes pkKey = [&] {
    Bytes key = toBytes("/pk/");
    key.insert(key.end(), client.id().bytes().begin(), client.id().bytes().end());
    return key;
  }();
  wrongPublicKey.key = pkKey;
  wrongPublicKey.record = Record{pkKey, toBytes("not a key"), {}};
  // Announces 4 MiB plus one byte, 4194304 + 1 = 4194305, but only 64 bytes follow. The size in
  // the expected log line shows that the announced length alone is enough to refuse it.
  Bytes oversized = encodeVarint(kMaxMessageSize + 1);
  oversized.resize(oversized.size() + 64, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"over 4 MiB", oversized, "message of 4194305 bytes"},
      {"not protobuf", Bytes{0x03, 0x0f, 0xff, 0xff}, "malformed DHT message"},
      {"unknown type", Bytes{0x02, 0x08, 0x09}, "unknown type"},
      {"bad length", Bytes(12, 0xff), "malformed message length"},
      {"record under another key", frames({wrongKey}), "key differs"},
      {"public key that is none", frames({wrongPublicKey}), "does not hold a public key"},
  };
  for (const auto& c : cases) {
    // A PING first: the bad message after it still cuts the stream (the
    // reset may overtake the PING's answer).
    Bytes bytes = frames({request(MessageType::kPing)});
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    const auto outcome = exchangeRaw(client, server.id(), bytes);
    // Either nothing or the PING's answer; the bad message itself gets none.
    EXPECT_LE(outcome.answers.size(), 1u) << c.name;
    EXPECT_FALSE(outcome.cleanEnd) << c.name;
    // Polled, since the client may see its stream end before the server's warning is in the log.
    EXPECT_TRUE(eventually([&] { return log.contains(LogLevel::kWarning, c.logged); })) << c.name;
  }
  // The server goes on answering.
  const auto after = exchangeRaw(client, server.id(), frames({request(MessageType::kPing)}));
  EXPECT_EQ(after.answers.size(), 1u);
  EXPECT_TRUE(after.cleanEnd);
}

TEST(KadDht, APeerThatStopsAnsweringLeavesTheTable) {
  DhtNode asker(true);
  DhtNode stays(true);
  // Held by pointer so that the node can be destroyed in the middle of the test.
  auto leaves = std::make_unique<DhtNode>(true);
  ASSERT_TRUE(asker.connectTo(stays).ok());
  ASSERT_TRUE(asker.connectTo(*leaves).ok());
  // Copied now, because the node is gone when its ID is needed for the last checks.
  const PeerId gone = leaves->id();
  // Both peers must be in the table first, or the absence checked at the end would prove nothing.
  ASSERT_TRUE(eventually([&] { return asker.tableSize() == 2; }));
  leaves.reset();
  auto lookup = asker.run<std::size_t>([](Dht& dht, Host&) -> Task<Result<std::size_t>> {
    auto found = co_await dht.closestPeers(toBytes("anything"), std::chrono::seconds(30));
    co_return found.peers.size();
  });
  ASSERT_TRUE(lookup.ok()) << lookup.message();
  // Two peers were in the table and one is gone, so the lookup can name only the other.
  EXPECT_EQ(*lookup, 1u);
  EXPECT_FALSE(asker.inTable(gone));
  EXPECT_TRUE(asker.inTable(stays.id()));
}

TEST(KadDht, HostConnectFindsAPeerKnownOnlyByIdThroughTheDht) {
  DhtNode a(false);
  DhtNode b(true);
  DhtNode c(true);
  ASSERT_TRUE(a.connectTo(b).ok());
  ASSERT_TRUE(c.connectTo(b).ok());
  // Both entries are needed: `a` must have `b` to ask, and `b` must have `c` to name it.
  ASSERT_TRUE(eventually([&] { return b.inTable(c.id()) && a.inTable(b.id()); }));
  // The empty address list forces the host to find the address itself; `a` was never given one for
  // `c`.
  EXPECT_TRUE(a.facade().connect(c.id(), {}).ok());
  EXPECT_TRUE(a.read<bool>([peer = c.id()](Dht&, Host& host) { return host.isConnected(peer); }));
  // A peer nobody knows: the lookup ends empty and the connect fails.
  DhtNode stranger(true);
  // The stranger is running but has connected to nobody, so the failure comes from not finding it,
  // not from a dead peer.
  const PeerId unknown = stranger.id();
  EXPECT_FALSE(a.facade().connect(unknown, {}).ok());
}

}  // namespace
}  // namespace p2p::kad
