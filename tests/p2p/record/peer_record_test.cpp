// Signed peer records: round trips, and every kind of forgery refused.
#include "p2p/record/peer_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "p2p/multiformats/varint.hpp"
#include "p2p/record/envelope.hpp"
#include "p2p_record.pb.h"

namespace p2p {
namespace {

// Checks that a signed peer record opens to exactly what was sealed, and that anything else is
// refused for the expected reason. Most tests make a fresh key, seal a record or a raw payload
// with it, and pass the bytes to openSignedPeerRecord. The refusal tests are tables of cases, each
// matched against part of the error text, so that a case failing at a different check does not
// pass. The last tests cover addresses that do not decode and envelopes used without a peer
// record.
PrivateKey newKey() {
  auto key = PrivateKey::generateEd25519();
  EXPECT_TRUE(key) << key.message();
  return *key;
}

// A text that does not parse fails the test but is left out of the result, so the caller goes on
// with the addresses that did parse.
std::vector<Multiaddr> addrs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const auto& text : texts) {
    auto addr = Multiaddr::parse(text);
    EXPECT_TRUE(addr) << text;
    if (addr) out.push_back(*addr);
  }
  return out;
}

// The generated protobuf classes hold bytes fields as std::string, so this and its counterpart
// below convert in both directions.
std::string str(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}
Bytes bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

TEST(SignedPeerRecord, OpensToWhatWasSigned) {
  const PrivateKey key = newKey();
  const PeerId id = PeerId::fromPublicKey(key.publicKey());
  // Besides ordinary records, the table has the lowest and highest sequence numbers and a record
  // without addresses.
  const std::vector<PeerRecord> records{
      {id, 1, addrs({"/ip4/1.2.3.4/tcp/4001"})},
      {id, 1600000000000,
       addrs({"/ip4/1.2.3.4/tcp/4001", "/ip4/5.6.7.8/tcp/80/ws", "/dns4/example.com/tcp/443/wss",
              "/ip6/::1/tcp/9"})},
      {id, 0, {}},
      {id, UINT64_MAX, addrs({"/ip4/0.0.0.0/tcp/0"})},
  };
  for (const PeerRecord& record : records) {
    SCOPED_TRACE(record.seq);
    // The peer ID is not passed in: it has to follow from the key, and the comparison below checks
    // that it equals id.
    auto envelope = makeSignedPeerRecord(key, record.seq, record.addrs);
    ASSERT_TRUE(envelope) << envelope.message();
    auto opened = openSignedPeerRecord(*envelope);
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(*opened, record);
  }
}

// Each case edits the decoded envelope of a good record and re-encodes it.
TEST(SignedPeerRecord, RefusesTamperedEnvelopes) {
  const PrivateKey key = newKey();
  const PrivateKey otherKey = newKey();
  auto good = makeSignedPeerRecord(key, 7, addrs({"/ip4/1.2.3.4/tcp/4001"}));
  ASSERT_TRUE(good);
  struct Case {
    std::string name;
    std::function<void(record_pb::Envelope&)> edit;
    std::string error;
  };
  // The first five cases leave a readable key, so they get as far as the signature check. The last
  // two have no usable key and must be refused with a key error instead.
  const std::vector<Case> cases{
      {"payload byte changed", [](auto& e) { e.mutable_payload()->back() ^= 1; },
       "signature does not verify"},
      {"signature byte changed", [](auto& e) { e.mutable_signature()->front() ^= 1; },
       "signature does not verify"},
      {"signature missing", [](auto& e) { e.clear_signature(); }, "signature does not verify"},
      {"payload type changed", [](auto& e) { e.set_payload_type(std::string("\x03\x02", 2)); },
       "signature does not verify"},
      {"key of another peer",
       [&](auto& e) { e.set_public_key(str(otherKey.publicKey().marshal())); },
       "signature does not verify"},
      {"key missing", [](auto& e) { e.clear_public_key(); }, "invalid key"},
      {"key garbled", [](auto& e) { e.set_public_key("\x08\x01\x12\x01x"); }, "invalid key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_pb::Envelope message;
    // The good envelope is parsed anew for each case, so one edit does not carry over to the next.
    ASSERT_TRUE(message.ParseFromArray(good->data(), static_cast<int>(good->size())));
    c.edit(message);
    auto opened = openSignedPeerRecord(bytes(message.SerializeAsString()));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.message().find(c.error), std::string::npos) << opened.message();
  }
}

// Properly signed envelopes that still must not pass as the signer's record.
TEST(SignedPeerRecord, RefusesValidSignaturesOverTheWrongThing) {
  const PrivateKey key = newKey();
  const PrivateKey otherKey = newKey();
  const PeerId id = PeerId::fromPublicKey(key.publicKey());
  const PeerId otherId = PeerId::fromPublicKey(otherKey.publicKey());
  const Bytes record = encodePeerRecord({id, 3, addrs({"/ip4/1.2.3.4/tcp/1"})});
  // Names otherKey's peer but is signed with key below, so the signature holds and only the
  // comparison of signer and named peer can refuse it.
  const Bytes otherPeersRecord = encodePeerRecord({otherId, 3, addrs({"/ip4/1.2.3.4/tcp/1"})});
  const Bytes recordType(kPeerRecordPayloadType.begin(), kPeerRecordPayloadType.end());
  struct Case {
    std::string name;
    std::string domain;
    Bytes payloadType;
    Bytes payload;
    std::string error;
  };
  // Each case departs from a good record in one respect. The empty payload in the last one is
  // still a valid protobuf message, so it is refused only when its peer ID is read.
  const std::vector<Case> cases{
      {"the routing-state domain", "libp2p-routing-state", recordType, record,
       "signature does not verify"},
      {"another payload type",
       std::string(kPeerRecordDomain),
       {0x03, 0x02},
       record,
       "does not hold a peer record"},
      {"a record naming another peer", std::string(kPeerRecordDomain), recordType, otherPeersRecord,
       "not the peer whose key signed it"},
      {"a payload that is no record", std::string(kPeerRecordDomain), recordType,
       bytes("\xff\xff\xff"), "not a valid protobuf message"},
      {"a record without peer ID",
       std::string(kPeerRecordDomain),
       recordType,
       {},
       "invalid peer ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // makeEnvelope signs whatever domain, type and payload it is given. Its success is asserted so
    // that a refusal can only come from opening.
    auto envelope = makeEnvelope(key, c.domain, c.payloadType, c.payload);
    ASSERT_TRUE(envelope) << envelope.message();
    auto opened = openSignedPeerRecord(*envelope);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.message().find(c.error), std::string::npos) << opened.message();
  }
}

TEST(SignedPeerRecord, RefusesGarbageAndOversizedInput) {
  const PrivateKey key = newKey();
  auto good = makeSignedPeerRecord(key, 1, addrs({"/ip4/1.2.3.4/tcp/4001"}));
  ASSERT_TRUE(good);
  // Padding in an unknown field 9 keeps the message well-formed.
  Bytes padded = *good;
  // 0x4A is the tag of field 9 with a length: 9 << 3 | 2. The varint length and that many bytes
  // follow, so the padding alone already exceeds the limit.
  padded.push_back(0x4A);
  appendVarint(padded, kMaxEnvelopeBytes);
  padded.resize(padded.size() + kMaxEnvelopeBytes, 'x');
  Bytes smallPadding = *good;
  // The same unknown field with a single byte must be accepted, which shows that the padded
  // envelope is refused for its size and not for the field.
  smallPadding.insert(smallPadding.end(), {0x4A, 0x01, 'x'});
  auto tolerated = openSignedPeerRecord(smallPadding);
  EXPECT_TRUE(tolerated) << "unknown fields are skipped: " << tolerated.message();
  struct Case {
    std::string name;
    Bytes input;
    std::string error;
  };
  // Empty input parses as a message without fields and so fails at the missing key, whereas the
  // next two do not parse. In 0xff each byte says that another follows, so the first tag never
  // ends.
  const std::vector<Case> cases{
      {"empty", {}, "invalid key"},
      {"not protobuf", bytes("\xff\xff\xff\xff"), "not a valid protobuf message"},
      {"cut short", Bytes(good->begin(), good->begin() + 20), "not a valid protobuf message"},
      {"above the size limit", padded, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = openSignedPeerRecord(c.input);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.message().find(c.error), std::string::npos) << opened.message();
  }
}

TEST(PeerRecordCodec, LeavesOutAddressesThatDoNotDecode) {
  const PrivateKey key = newKey();
  const PeerId id = PeerId::fromPublicKey(key.publicKey());
  // Built with the generated class, because encodePeerRecord takes parsed addresses and could not
  // be given broken ones.
  record_pb::PeerRecord message;
  message.set_peer_id(str(id.bytes()));
  message.set_seq(5);
  const auto good = addrs({"/ip4/1.2.3.4/tcp/4001", "/ip4/5.6.7.8/tcp/1/ws"});
  // The good addresses come first and last, so the decoder has to carry on past the bad ones
  // rather than stop at the first.
  message.add_addresses()->set_multiaddr(str(good[0].bytes()));
  message.add_addresses()->set_multiaddr("\x04\x01\x02");      // ip4 cut short
  message.add_addresses()->set_multiaddr("\xff\xff\x03\x00");  // unknown protocol
  message.add_addresses()->set_multiaddr("");                  // the empty address
  message.add_addresses()->set_multiaddr(str(good[1].bytes()));
  auto envelope = makeEnvelope(key, kPeerRecordDomain, kPeerRecordPayloadType,
                               bytes(message.SerializeAsString()));
  ASSERT_TRUE(envelope);
  auto opened = openSignedPeerRecord(*envelope);
  ASSERT_TRUE(opened) << opened.message();
  EXPECT_EQ(opened->seq, 5U);
  // Only the two good addresses remain, in their original order.
  EXPECT_EQ(opened->addrs, good);
}

TEST(Envelope, OpensOnlyInItsDomainAndKeepsItsParts) {
  const PrivateKey key = newKey();
  const Bytes type{0x12, 0x34};
  // The envelope layer does not interpret the payload, so plain text serves as well as a record.
  const Bytes payload = bytes("any payload at all");
  auto envelope = makeEnvelope(key, "example-domain", type, payload);
  ASSERT_TRUE(envelope);
  auto opened = openEnvelope(*envelope, "example-domain");
  ASSERT_TRUE(opened) << opened.message();
  EXPECT_EQ(opened->publicKey, key.publicKey());
  EXPECT_EQ(opened->payloadType, type);
  EXPECT_EQ(opened->payload, payload);
  // One letter in another case is enough: the domain is part of what is signed and must match
  // exactly.
  EXPECT_FALSE(openEnvelope(*envelope, "example-domaiN"));
  EXPECT_FALSE(openEnvelope(*envelope, ""));
}

}  // namespace
}  // namespace p2p
