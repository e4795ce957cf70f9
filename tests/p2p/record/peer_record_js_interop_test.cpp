// Signed peer records against the record code of js libp2p 0.29.4, both ways:
// see tests/interop/js/peer_record_peer.js.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "interop/node_peer.hpp"
#include "p2p/record/envelope.hpp"
#include "p2p/record/peer_record.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

Bytes fromHex(const std::string& text) {
  Bytes out;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

class PeerRecordJsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (interop::findNode().empty()) GTEST_SKIP() << "node is not installed";
  }

  // Runs one command of the script; the rest of its answer line, which must
  // start with one of `answers` ("" and a test failure otherwise).
  static std::string run(const std::vector<std::string>& args,
                         const std::vector<std::string>& answers) {
    std::string error;
    auto peer = interop::NodePeer::start("peer_record_peer.js", args, error);
    if (!peer) {
      ADD_FAILURE() << error;
      return "";
    }
    auto line = peer->readLine(60s);
    if (line) {
      for (const auto& answer : answers) {
        if (line->rfind(answer + " ", 0) == 0) return *line;
      }
    }
    ADD_FAILURE() << "unexpected answer: " << line.value_or("(none)");
    return "";
  }

  static const std::vector<std::string>& addrTexts() {
    static const std::vector<std::string> texts{"/ip4/1.2.3.4/tcp/4001", "/ip4/127.0.0.1/tcp/80/ws",
                                                "/dns4/example.com/tcp/443/wss"};
    return texts;
  }

  static std::vector<Multiaddr> addrs() {
    std::vector<Multiaddr> out;
    for (const auto& text : addrTexts()) out.push_back(*Multiaddr::parse(text));
    return out;
  }
};

// For each key type that version has: a key made by JS, records sealed by
// each side with it and opened by the other. Ed25519 and RSA (PKCS#1 v1.5)
// signatures are deterministic, so there both sides' bytes must agree too.
TEST_F(PeerRecordJsInteropTest, RecordsOpenOnTheOtherSideForEveryKeyType) {
  const std::uint64_t seq = 1600000000123;
  for (const std::string type : {"Ed25519", "RSA", "secp256k1"}) {
    SCOPED_TRACE(type);
    auto keyLine = words(run({"keygen", type}, {"KEY"}));
    ASSERT_EQ(keyLine.size(), 3U);
    auto key = PrivateKey::unmarshal(fromHex(keyLine[1]));
    ASSERT_TRUE(key) << key.message();
    const PeerId id = PeerId::fromPublicKey(key->publicKey());
    ASSERT_EQ(id.toBase58(), keyLine[2]);

    auto ours = makeSignedPeerRecord(*key, seq, addrs());
    ASSERT_TRUE(ours) << ours.message();
    auto accepted = words(run({"open", toHex(*ours)}, {"ACCEPTED", "REJECTED"}));
    ASSERT_EQ(accepted.size(), 5U);
    EXPECT_EQ(accepted[0], "ACCEPTED");
    EXPECT_EQ(accepted[1], id.toBase58());
    EXPECT_EQ(accepted[2], std::to_string(seq));
    EXPECT_EQ(accepted[3], "0301");

    std::vector<std::string> sealArgs{"seal", keyLine[1], std::to_string(seq)};
    sealArgs.insert(sealArgs.end(), addrTexts().begin(), addrTexts().end());
    auto sealed = words(run(sealArgs, {"ENVELOPE"}));
    ASSERT_EQ(sealed.size(), 2U);
    const Bytes theirs = fromHex(sealed[1]);
    auto opened = openSignedPeerRecord(theirs);
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(*opened, (PeerRecord{id, seq, addrs()}));
    if (type != "secp256k1") {
      EXPECT_EQ(toHex(theirs), toHex(*ours));
    }
  }
}

// The domain of RFC 0003's text is not what that peer verifies with; a record
// naming someone other than the signer is refused there as here.
TEST_F(PeerRecordJsInteropTest, PeerRefusesWhatWeRefuse) {
  auto key = PrivateKey::generateEd25519();
  auto other = PrivateKey::generateEd25519();
  ASSERT_TRUE(key && other);
  const PeerId id = PeerId::fromPublicKey(key->publicKey());
  const PeerId otherId = PeerId::fromPublicKey(other->publicKey());
  struct Case {
    std::string name;
    std::string domain;
    PeerId named;
  };
  for (const Case& c :
       std::vector<Case>{{"routing-state domain", "libp2p-routing-state", id},
                         {"record of another peer", "libp2p-peer-record", otherId}}) {
    SCOPED_TRACE(c.name);
    auto envelope = makeEnvelope(*key, c.domain, kPeerRecordPayloadType,
                                 encodePeerRecord({c.named, 1, addrs()}));
    ASSERT_TRUE(envelope);
    EXPECT_FALSE(openSignedPeerRecord(*envelope));
    auto answer = words(run({"open", toHex(*envelope)}, {"ACCEPTED", "REJECTED"}));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], "REJECTED");
  }
}

}  // namespace
}  // namespace p2p
