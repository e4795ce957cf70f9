// The peer store: address lifetimes, keys that must fit the peer, protocol
// lists, signed records checked when first read, and its bounds.
#include "p2p/host/peer_store.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using mirl::testing::FakeClock;

// A distinct SHA-256 style peer ID per call, without the cost of a key.
PeerId newPeer() {
  static std::uint32_t counter = 0;
  // In a multihash, 0x12 names SHA-256 and 0x20 gives the digest length of 32 bytes, which makes
  // 34 bytes in total.
  Bytes digest{0x12, 0x20};
  digest.resize(34, 0);
  // The counter goes into bytes 2 to 5, lowest byte first: call 258 writes 0x02, 0x01, 0x00, 0x00.
  // The other digest bytes stay zero, so two IDs differ exactly when their counters do.
  const std::uint32_t n = ++counter;
  for (int i = 0; i < 4; ++i)
    digest[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return *PeerId::fromBytes(digest);
}

// Addresses differ only in their port, so tcp(1) and tcp(2) count as two addresses of one peer.
// The parse result is used unchecked, so `port` must fit in 16 bits.
Multiaddr tcp(int port) {
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

TEST(PeerStoreTest, AddressesExpireButNeverLoseTime) {
  FakeClock clock;
  PeerStore store(clock.fn());
  const PeerId peer = newPeer();
  store.addAddresses(peer, {tcp(1)}, 50ms);
  store.addAddresses(peer, {tcp(2)}, 1h);
  store.addAddresses(peer, {tcp(2)}, 1ms);  // does not shorten
  // The comparison covers order too: the address with an hour left comes before the one with 50
  // ms, although it was added later.
  EXPECT_EQ(store.addresses(peer), (std::vector<Multiaddr>{tcp(2), tcp(1)}));
  clock.now += 49ms;
  EXPECT_EQ(store.addresses(peer), (std::vector<Multiaddr>{tcp(2), tcp(1)}));
  // This brings the clock to exactly 50 ms after the add. An address is gone at the moment its
  // lifetime is reached, not one tick later, while at 49 ms it was still listed.
  clock.now += 1ms;
  EXPECT_EQ(store.addresses(peer), std::vector<Multiaddr>{tcp(2)});
  EXPECT_TRUE(store.addresses(newPeer()).empty());
}

TEST(PeerStoreTest, KeepsOnlyKeysThatBelongToThePeer) {
  PeerStore store;
  auto key = PrivateKey::generateEd25519()->publicKey();
  const PeerId peer = PeerId::fromPublicKey(key);
  const PeerId other = newPeer();
  // The digest in `other` was not made from this key, so the store must drop it. Nothing is ever
  // set for `peer`; its key can be read back only because the ID itself contains it.
  store.setPublicKey(other, key);
  EXPECT_NE(store.publicKey(other), key);
  // Ed25519 peer IDs embed their key.
  EXPECT_EQ(store.publicKey(peer), key);
}

TEST(PeerStoreTest, ProtocolsAreSetUpdatedAndBounded) {
  PeerStore store;
  const PeerId peer = newPeer();
  // The list comes back sorted and without the repeated "/b", so callers cannot rely on the order
  // in which a peer announced its protocols.
  store.setProtocols(peer, {"/b", "/a", "/b"});
  EXPECT_EQ(store.protocols(peer), (std::vector<std::string>{"/a", "/b"}));
  // The second argument adds and the third removes. Removing "/missing", which the peer never had,
  // changes nothing and is no error.
  store.updateProtocols(peer, {"/c"}, {"/a", "/missing"});
  EXPECT_EQ(store.protocols(peer), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_TRUE(store.supports(peer, "/c"));
  EXPECT_FALSE(store.supports(peer, "/a"));

  std::vector<std::string> many;
  for (std::size_t i = 0; i < PeerStore::kMaxProtocolsPerPeer + 50; ++i) {
    many.push_back("/p/" + std::to_string(i));
  }
  store.setProtocols(peer, many);
  EXPECT_EQ(store.protocols(peer).size(), PeerStore::kMaxProtocolsPerPeer);

  std::vector<Multiaddr> addresses;
  // Each address gets its own port, so the ten extra ones are cut by the limit and not merged as
  // duplicates.
  for (int i = 1; i <= static_cast<int>(PeerStore::kMaxAddressesPerPeer) + 10; ++i) {
    addresses.push_back(tcp(i));
  }
  store.addAddresses(peer, addresses, 1h);
  EXPECT_EQ(store.addresses(peer).size(), PeerStore::kMaxAddressesPerPeer);
}

TEST(PeerStoreTest, MakesRoomByForgettingPeersWithoutAddressesUnlessKept) {
  PeerStore store;
  const PeerId kept = newPeer();
  store.setKeepPredicate([&](const PeerId& peer) { return peer == kept; });
  store.setAgentVersion(kept, "kept");
  // Together with `kept` this makes one peer more than kMaxPeers, so room has to be made along the
  // way. None of these peers has an address, so all but `kept` may be forgotten.
  for (std::size_t i = 0; i < PeerStore::kMaxPeers; ++i) store.setAgentVersion(newPeer(), "x");
  const PeerId late = newPeer();
  store.setAgentVersion(late, "late");
  EXPECT_EQ(store.agentVersion(kept), "kept");
  EXPECT_EQ(store.agentVersion(late), "late");
  // So few peers are left because making room drops all the peers it may forget in one sweep.
  // Dropping one per insertion would leave the store near kMaxPeers.
  EXPECT_LT(store.peers().size(), 10u);
}

// A signed record of `key`'s peer as identify hands it over, unchecked.
UncheckedPeerRecord signedRecord(const PrivateKey& key, const std::vector<Multiaddr>& addrs,
                                 bool tampered = false) {
  Bytes envelope = *makeSignedPeerRecord(key, 1, addrs);
  if (tampered) envelope.back() ^= 0x01;  // the last byte belongs to the signature
  // Reading only takes the envelope apart, so it succeeds for a tampered record as well. The
  // flipped bit shows up later, when the signature is checked.
  return *readSignedPeerRecord(envelope);
}

TEST(PeerStoreTest, SignedAddressesCountOnceTheirSignatureIsCheckedOnFirstRead) {
  const PrivateKey key = *PrivateKey::generateEd25519();
  const PeerId peer = PeerId::fromPublicKey(key.publicKey());
  const std::vector<Multiaddr> signedAddrs{tcp(1)};
  const std::vector<Multiaddr> unsignedAddrs{tcp(2)};
  struct Case {
    const char* name;
    bool tampered;
    std::vector<Multiaddr> expected;
    std::size_t problems;
  };
  const std::vector<Case> cases{
      {"good signature: the record's addresses", false, signedAddrs, 0},
      {"bad signature: the unsigned ones, one line", true, unsignedAddrs, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStore store;
    std::vector<std::string> problems;
    store.setRecordProblemLog([&](const PeerId& who, const std::string& problem) {
      EXPECT_EQ(who, peer);
      problems.push_back(problem);
    });
    // The store gets both lists and must hold on to the unsigned one until the first read decides:
    // a good signature selects the record's addresses, a bad one falls back to the unsigned list.
    store.addSignedAddresses(peer, signedRecord(key, signedAddrs, c.tampered), unsignedAddrs, 1h);
    EXPECT_TRUE(problems.empty());  // nothing checked before a read
    EXPECT_EQ(store.addresses(peer), c.expected);
    EXPECT_EQ(store.addresses(peer), c.expected);  // checked once, kept
    // Two reads but at most one report: the outcome of the first check is stored, so the second
    // read neither verifies nor logs again.
    EXPECT_EQ(problems.size(), c.problems);
  }
}

TEST(PeerStoreTest, ANewerRecordSettlesTheOneWaitingAndUncheckedOnesExpire) {
  const PrivateKey key = *PrivateKey::generateEd25519();
  const PeerId peer = PeerId::fromPublicKey(key.publicKey());
  FakeClock clock;
  PeerStore store(clock.fn());
  store.addSignedAddresses(peer, signedRecord(key, {tcp(1)}), {}, 1h);
  // The arrival of this record forces a decision on the waiting one, whose signature is good, so
  // tcp(1) stays. This one is tampered with, so the read below drops tcp(2) and takes its unsigned
  // tcp(3) instead.
  store.addSignedAddresses(peer, signedRecord(key, {tcp(2)}, true), {tcp(3)}, 1h);
  const auto both = store.addresses(peer);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_NE(std::find(both.begin(), both.end(), tcp(1)), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(), tcp(3)), both.end());

  const PrivateKey otherKey = *PrivateKey::generateEd25519();
  const PeerId late = PeerId::fromPublicKey(otherKey.publicKey());
  // Nobody reads this record before its 1 ms is over. Its signature is good, so the empty result
  // comes from the lifetime, which runs from the add and not from the check.
  store.addSignedAddresses(late, signedRecord(otherKey, {tcp(4)}), {}, 1ms);
  clock.now += 1ms;
  EXPECT_TRUE(store.addresses(late).empty());
}

}  // namespace
}  // namespace p2p
