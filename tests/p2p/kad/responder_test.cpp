// The responder without a host: what each request kind is answered from the
// routing table, the stores and the peers the node knows, and which requests
// it refuses.
#include "p2p/kad/responder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kad_test_support.hpp"
#include "p2p/crypto/keys.hpp"
#include "support/fake_clock.hpp"

namespace p2p::kad {
namespace {

using mirl::testing::FakeClock;
using testing::peerNumber;

// Small against the eight peers of the table, so an answer has to leave some of them out.
constexpr std::size_t kK = 3;

// Dereferences the parse result unchecked, so the port must be one that a multiaddr accepts.
Multiaddr tcpAddress(int port) {
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

Message asking(MessageType type, Bytes key = {}) {
  Message message;
  message.type = type;
  message.key = std::move(key);
  return message;
}

// A node with peers 1 to 8 in its table and answers of k = 3 peers. Every
// peer has an address except peer 5; peer 2 is connected; peer 42 is known
// but not in the table.
struct Node {
  // Peer n gets port 4000 + n, so peer 3 is at 4003 and each address tells whose it is.
  Node() {
    for (std::uint64_t n = 1; n <= 8; ++n) {
      // Checked one by one, since the expected answers are worked out from a table that holds all
      // eight.
      EXPECT_EQ(table.add(peerNumber(n), Time{}).result, RoutingTable::AddResult::kAdded);
      if (n != 5) known[peerNumber(n)] = {tcpAddress(4000 + static_cast<int>(n))};
    }
    // Two addresses, to show that an answer carries the full list and not just the first.
    known[peerNumber(42)] = {tcpAddress(4042), tcpAddress(5042)};
    connected.insert(peerNumber(2));
  }

  // What the responder must say of `peer`.
  PeerInfo infoOf(const PeerId& peer) const {
    // Only for peers in `known`: at() throws for one without addresses, such as peer 5. The
    // addresses keep their order, as the answers are compared exactly.
    PeerInfo info{peer.bytes(), {}, ConnectionType::kNotConnected};
    for (const auto& a : known.at(peer)) info.addrs.push_back(a.bytes());
    if (connected.contains(peer)) info.connection = ConnectionType::kConnected;
    return info;
  }
  // Of the k + 1 table peers closest to `key`, those other than the asker
  // that have an address, at most k.
  std::vector<PeerInfo> closestTo(const Bytes& key, const PeerId& asker) const {
    // Works the answer out by sorting the whole table, without using its own closest(), so the two
    // can be checked against each other.
    auto peers = table.peers();
    const Key target = keyOf(ByteView(key));
    std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
      return closer(keyOf(a), keyOf(b), target);
    });
    // Cut to four before anything is filtered, and a peer dropped afterwards is not replaced. If
    // the asker and peer 5 are both among the four, two remain; if neither is, the fourth is left
    // out by the bound in the loop.
    peers.resize(kK + 1);
    std::vector<PeerInfo> out;
    for (const auto& peer : peers) {
      if (peer != asker && known.contains(peer) && out.size() < kK) out.push_back(infoOf(peer));
    }
    return out;
  }

  // Members are initialised in the order they are declared, so the clock must stand before the
  // stores that use it, and the responder after all that it is given.
  FakeClock clock;
  PeerId local = peerNumber(0);
  RoutingTable table{local, 20};
  RecordStore records{RecordLimits{}, clock.fn()};
  // Two per key, so that a third provider is enough to meet a full key.
  ProviderStore providers{ProviderLimits{.maxProvidersPerKey = 2}, clock.fn()};
  std::map<PeerId, std::vector<Multiaddr>> known;
  std::set<PeerId> connected;
  std::vector<Multiaddr> own{tcpAddress(4000), tcpAddress(4100)};
  // The callbacks capture `this`, so a Node must stay where it was built: a copy or a move would
  // leave them pointing at the old one. The time of receipt is a fixed text, which lets stored
  // records be compared whole.
  Responder responder{local,
                      kK,
                      table,
                      records,
                      providers,
                      NodeView{
                          .addresses =
                              [this](const PeerId& peer) {
                                // An unknown peer gives an empty list, the same as a peer without
                                // addresses, so peers 5 and 99 look alike to the responder in this
                                // respect.
                                auto found = known.find(peer);
                                return found == known.end() ? std::vector<Multiaddr>{}
                                                            : found->second;
                              },
                          .isConnected = [this](const PeerId& peer) {
                            return connected.contains(peer);
                          },
                          .ownAddresses = [this] { return own; },
                          .timeReceived = [] { return toBytes("2026-12-18T14:00:00Z"); },
                      }};
};

TEST(KadResponder, FindNodeNamesTheAskedPeerOrTheClosestOfTheTable) {
  Node node;
  const PeerId asker = peerNumber(1);
  // We count as connected to ourselves, although the node's `connected` set does not hold the
  // local ID.
  PeerInfo self{node.local.bytes(), {tcpAddress(4000).bytes(), tcpAddress(4100).bytes()},
                ConnectionType::kConnected};
  struct Case {
    const char* name;
    Bytes key;
    std::vector<PeerInfo> named;
  };
  // The first four keys are answered with exactly the peer they name. The others fall back to the
  // closest of the table, because the peer is the asker, has no address or is unknown, or because
  // the key is no peer ID.
  const Case cases[] = {
      {"our own ID: ourselves with our addresses", node.local.bytes(), {self}},
      {"a peer of the table", peerNumber(3).bytes(), {node.infoOf(peerNumber(3))}},
      {"a connected peer", peerNumber(2).bytes(), {node.infoOf(peerNumber(2))}},
      {"a known peer outside the table", peerNumber(42).bytes(), {node.infoOf(peerNumber(42))}},
      {"the asker itself", asker.bytes(), node.closestTo(asker.bytes(), asker)},
      {"a peer without addresses", peerNumber(5).bytes(),
       node.closestTo(peerNumber(5).bytes(), asker)},
      {"an unknown peer", peerNumber(99).bytes(), node.closestTo(peerNumber(99).bytes(), asker)},
      {"a key that is no peer ID", toBytes("somewhere"),
       node.closestTo(toBytes("somewhere"), asker)},
  };
  for (const auto& c : cases) {
    Message asked = asking(MessageType::kFindNode, c.key);
    // Set on the request so that the reply can be seen to carry it back.
    asked.clusterLevelRaw = 7;
    auto answer = node.responder.answer(asker, asked);
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.message();
    ASSERT_TRUE(answer->reply.has_value()) << c.name;
    EXPECT_EQ(answer->reply->type, MessageType::kFindNode) << c.name;
    EXPECT_EQ(answer->reply->key, c.key) << c.name;
    EXPECT_EQ(answer->reply->clusterLevelRaw, 7) << c.name;
    // Compares the whole list, including order, addresses and connection state.
    EXPECT_EQ(answer->reply->closerPeers, c.named) << c.name;
    EXPECT_LE(answer->reply->closerPeers.size(), kK) << c.name;
  }
  // The lists above are not trivial: some are full, some lost the asker or
  // peer 5 (no address) from among the k + 1 closest.
  auto sized = [&](auto test) {
    return std::any_of(std::begin(cases), std::end(cases),
                       [&](const Case& c) { return test(c.named.size()); });
  };
  EXPECT_TRUE(sized([](std::size_t n) { return n == kK; }));
  EXPECT_TRUE(sized([](std::size_t n) { return n < kK; }));
}

TEST(KadResponder, RefusesRequestsThatBreakTheProtocolAndStoresNothing) {
  // A real key pair is needed here: the IDs from peerNumber are hashes of a text and have no
  // public key behind them.
  auto key = PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  const PeerId keyed = PeerId::fromPublicKey(key->publicKey());
  auto pk = [](const PeerId& peer) {
    Bytes out = toBytes("/pk/");
    out.insert(out.end(), peer.bytes().begin(), peer.bytes().end());
    return out;
  };
  // Takes the message's key and the record's key separately, so that a case can make them differ.
  auto put = [](Bytes putKey, Bytes recordKey, Bytes value) {
    Message message = asking(MessageType::kPutValue, std::move(putKey));
    message.record = Record{std::move(recordKey), std::move(value), {}};
    return message;
  };
  struct Case {
    const char* name;
    Message asked;
    // The start of the expected message. The case of the oversized value gives only the common
    // prefix, which leaves the store's own wording open.
    const char* error;
  };
  // The case with another peer's key uses a valid public key filed under the ID of peer 3, so it
  // passes as a key and fails on the ID. The oversized value is one byte above the record store's
  // default limit. The last case casts a number that must not name a request the responder knows.
  const Case cases[] = {
      {"GET_VALUE without a key", asking(MessageType::kGetValue), "GET_VALUE without a key"},
      {"PUT_VALUE without a record", asking(MessageType::kPutValue, toBytes("/v/a")),
       "PUT_VALUE without a record"},
      {"record under another key", put(toBytes("/v/a"), toBytes("/v/b"), toBytes("x")),
       "PUT_VALUE refused: record key differs"},
      {"public-key record of junk", put(pk(keyed), pk(keyed), toBytes("not a key")),
       "PUT_VALUE refused: public-key record does not hold a public key"},
      {"public-key record of another peer",
       put(pk(peerNumber(3)), pk(peerNumber(3)), key->publicKey().marshal()),
       "PUT_VALUE refused: public-key record holds another peer's key"},
      {"value above the store's bound",
       put(toBytes("/v/a"), toBytes("/v/a"), Bytes(RecordLimits{}.maxValueBytes + 1, 1)),
       "PUT_VALUE refused:"},
      {"GET_PROVIDERS without a key", asking(MessageType::kGetProviders),
       "GET_PROVIDERS without a key"},
      {"ADD_PROVIDER without a key", asking(MessageType::kAddProvider),
       "ADD_PROVIDER without a key"},
      {"unknown type", asking(static_cast<MessageType>(9), toBytes("k")), "unknown request"},
  };
  // Shared by all the cases, so the two counts after the loop show that none of them left anything
  // behind.
  Node node;
  for (const auto& c : cases) {
    auto answer = node.responder.answer(peerNumber(1), c.asked);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.message().rfind(c.error, 0), 0u) << c.name << ": " << answer.message();
  }
  EXPECT_EQ(node.records.size(), 0u);
  EXPECT_EQ(node.providers.keys(), 0u);

  // The same key's record accepted, as a check that the cases above failed
  // for their fault alone.
  auto accepted = node.responder.answer(peerNumber(1),
                                        put(pk(keyed), pk(keyed), key->publicKey().marshal()));
  EXPECT_TRUE(accepted.ok()) << accepted.message();
}

TEST(KadResponder, PutValueStoresTheRecordThatGetValueThenGives) {
  Node node;
  Message put = asking(MessageType::kPutValue, toBytes("/v/answer"));
  put.record = Record{toBytes("/v/answer"), toBytes("forty-two"), toBytes("sender's time")};
  auto stored = node.responder.answer(peerNumber(1), put);
  ASSERT_TRUE(stored.ok()) << stored.message();
  // The reply is optional, and an empty one would not equal the message. The echo still has the
  // sender's time, while the stored record gets ours.
  EXPECT_EQ(stored->reply, put);  // echoed as sent

  // A key without a record is no error: the reply then leaves the record out but still names the
  // closer peers.
  for (const char* key : {"/v/answer", "/v/nothing"}) {
    auto got = node.responder.answer(peerNumber(1), asking(MessageType::kGetValue, toBytes(key)));
    ASSERT_TRUE(got.ok()) << key;
    ASSERT_TRUE(got->reply.has_value()) << key;
    EXPECT_EQ(got->reply->key, toBytes(key));
    EXPECT_EQ(got->reply->closerPeers, node.closestTo(toBytes(key), peerNumber(1))) << key;
    if (std::string(key) == "/v/answer") {
      // Stamped with our time of receipt, not the sender's.
      EXPECT_EQ(got->reply->record,
                (Record{toBytes("/v/answer"), toBytes("forty-two"),
                        toBytes("2026-12-18T14:00:00Z")}));
    } else {
      EXPECT_FALSE(got->reply->record.has_value());
    }
  }
}

TEST(KadResponder, OnlyTheSenderBecomesAProviderAndIsNamedWithItsAddresses) {
  Node node;
  const Bytes cid = toBytes("cid-1");
  // Known with two addresses but not in the table, so a sender need not be a table peer to become
  // a provider.
  const PeerId sender = peerNumber(42);
  Message add = asking(MessageType::kAddProvider, cid);
  // Two entries name the sender and one names peer 3. The addresses of both sender entries are
  // gathered, giving ports 6000 and 6001, while 6003 is ignored with the entry it belongs to.
  add.providerPeers = {
      PeerInfo{sender.bytes(), {tcpAddress(6000).bytes(), Bytes{0xff, 0x01}, tcpAddress(6000).bytes()}},
      PeerInfo{peerNumber(3).bytes(), {tcpAddress(6003).bytes()}},
      PeerInfo{sender.bytes(), {tcpAddress(6001).bytes()}},
  };
  auto added = node.responder.answer(sender, add);
  ASSERT_TRUE(added.ok()) << added.message();
  // ADD_PROVIDER has no answer, so success here comes with an empty reply.
  EXPECT_FALSE(added->reply.has_value());
  // Checked: the junk and the repeat within one entry dropped.
  EXPECT_EQ(added->senderAddresses, (std::vector<Multiaddr>{tcpAddress(6000), tcpAddress(6001)}));
  EXPECT_TRUE(added->refusals.empty());
  EXPECT_EQ(node.providers.providers(cid), std::vector<PeerId>{sender});

  // A full key refuses a provider without failing the request.
  ASSERT_TRUE(node.providers.add(cid, peerNumber(5)).ok());  // no addresses known
  Message third = asking(MessageType::kAddProvider, cid);
  // Peer 3 names itself, as a provider should, so the full key is the only reason left to refuse
  // it.
  third.providerPeers = {PeerInfo{peerNumber(3).bytes(), {}}};
  auto refused = node.responder.answer(peerNumber(3), third);
  ASSERT_TRUE(refused.ok()) << refused.message();
  EXPECT_EQ(refused->refusals.size(), 1u);

  // Named only when we know where to reach it.
  auto got = node.responder.answer(peerNumber(1), asking(MessageType::kGetProviders, cid));
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(got->reply.has_value());
  // The store holds peers 42 and 5, but no address is known for 5, so it is left out. Peer 42
  // comes with ports 4042 and 5042 from `known`, not with those it sent: the responder only hands
  // those back in senderAddresses, and this test does not add them to `known`.
  EXPECT_EQ(got->reply->providerPeers, std::vector<PeerInfo>{node.infoOf(sender)});
  EXPECT_EQ(got->reply->closerPeers, node.closestTo(cid, peerNumber(1)));
}

TEST(KadResponder, PingIsEchoedBare) {
  Node node;
  // A PING needs no key. This one carries one to show that it is not sent back.
  Message ping = asking(MessageType::kPing, toBytes("ignored"));
  ping.clusterLevelRaw = 3;
  auto answer = node.responder.answer(peerNumber(1), ping);
  ASSERT_TRUE(answer.ok());
  Message expected = asking(MessageType::kPing);
  expected.clusterLevelRaw = 3;
  // Equality of the whole message, so any other field filled in by the responder would fail the
  // test too.
  EXPECT_EQ(answer->reply, expected);
}

}  // namespace
}  // namespace p2p::kad
