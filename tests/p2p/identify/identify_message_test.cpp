// The identify message: wire form, merging, leniency and bounds, and what
// checkIdentify trusts.
#include "p2p/identify/identify_message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <iterator>

#include "p2p/identify/identify_check.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/record/peer_record.hpp"

namespace p2p::identify {
namespace {

Multiaddr addr(const std::string& text) {
  return *Multiaddr::parse(text);
}

// Puts the body's length in front as a varint, the framing used on the stream. A body of 300 bytes
// gets the two bytes 0xac 0x02; one below 128 bytes gets a single byte.
Bytes prefixed(const Bytes& body) {
  Bytes out = encodeVarint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sets each field that expectSame() compares, so a field lost in encoding or decoding shows up; a
// new field belongs in both functions. The key is new on each call, so compare against the same
// instance and not a second call. The three record bytes are no real record, which is fine because
// decoding passes them on unopened.
IdentifyMessage fullMessage() {
  IdentifyMessage message;
  message.protocolVersion = "ipfs/0.1.0";
  message.agentVersion = "test/1.0";
  message.publicKey = PrivateKey::generateEd25519()->publicKey().marshal();
  message.listenAddrs = {addr("/ip4/10.0.0.1/tcp/4001"), addr("/ip4/10.0.0.1/tcp/4002/ws")};
  message.observedAddr = addr("/ip4/1.2.3.4/tcp/5555");
  message.protocols = {"/ipfs/id/1.0.0", "/meshsub/1.1.0"};
  message.delta = Delta{{"/added/1"}, {"/removed/1"}};
  message.signedPeerRecord = Bytes{1, 2, 3};
  return message;
}

void expectSame(const IdentifyMessage& a, const IdentifyMessage& b) {
  EXPECT_EQ(a.protocolVersion, b.protocolVersion);
  EXPECT_EQ(a.agentVersion, b.agentVersion);
  EXPECT_EQ(a.publicKey, b.publicKey);
  EXPECT_EQ(a.listenAddrs, b.listenAddrs);
  EXPECT_EQ(a.observedAddr, b.observedAddr);
  EXPECT_EQ(a.protocols, b.protocols);
  // This guards the dereferences below. On a mismatch it leaves only this helper, so the record is
  // not compared but the calling test goes on.
  ASSERT_EQ(a.delta.has_value(), b.delta.has_value());
  if (a.delta) {
    EXPECT_EQ(a.delta->added, b.delta->added);
    EXPECT_EQ(a.delta->removed, b.delta->removed);
  }
  EXPECT_EQ(a.signedPeerRecord, b.signedPeerRecord);
}

TEST(IdentifyMessageTest, RoundTripsPrefixedAndBare) {
  const auto message = fullMessage();
  const Bytes body = encodeMessage(message);
  // A body without its length prefix must decode to the same message as the framed one.
  for (const Bytes& wire : {prefixed(body), body}) {
    auto decoded = decodeExchange(wire);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    expectSame(*decoded, message);
  }
  // Absent fields must come back as absent and not as empty strings or lists, so that a reader can
  // tell "not sent" from "sent empty".
  IdentifyMessage empty;
  auto none = decodeExchange(prefixed(encodeMessage(empty)));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->agentVersion.has_value());
  EXPECT_FALSE(none->delta.has_value());
}

TEST(IdentifyMessageTest, MergesMessagesSplitAcrossPrefixes) {
  IdentifyMessage first;
  first.agentVersion = "split/1.0";
  first.protocols = {"/a"};
  IdentifyMessage second;
  second.protocols = {"/b"};
  second.signedPeerRecord = Bytes{9};
  Bytes wire = prefixed(encodeMessage(first));
  const Bytes more = prefixed(encodeMessage(second));
  // Two framed messages back to back form one exchange. Lists are joined in order of arrival, and
  // a single field that the second message lacks, here the agent version, keeps its value from the
  // first.
  wire.insert(wire.end(), more.begin(), more.end());
  auto decoded = decodeExchange(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(decoded->agentVersion, "split/1.0");
  EXPECT_EQ(decoded->protocols, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(decoded->signedPeerRecord, Bytes{9});
}

TEST(IdentifyMessageTest, SkipsWhatItCannotUseAndRefusesWhatItCannotRead) {
  // listenAddrs (2): one valid, one not a multiaddr; observedAddr (4) broken;
  // protocols (3): an empty one; an unknown field 99.
  const Bytes good = addr("/ip4/10.0.0.1/tcp/1").bytes();
  // A protobuf tag is the field number times 8 plus the wire type, which is 2 for length-delimited
  // data: field 2 gives 0x12, 3 gives 0x1a and 4 gives 0x22. Field 99 gives 794, which takes two
  // varint bytes, 0x9a 0x06. The length fits one byte because this address is only 8 bytes long.
  Bytes body{0x12, static_cast<std::uint8_t>(good.size())};
  body.insert(body.end(), good.begin(), good.end());
  for (std::uint8_t byte : std::initializer_list<std::uint8_t>{0x12, 2, 0xff, 0xff, 0x22, 1, 0x7f,
                                                               0x1a, 0, 0x9a, 0x06, 1, 0x00}) {
    body.push_back(byte);
  }
  auto decoded = decodeExchange(prefixed(body));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  // The broken entry is left out without harming the valid one before it, so one bad address does
  // not cost the peer its whole message.
  EXPECT_EQ(decoded->listenAddrs, std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/1")});
  EXPECT_FALSE(decoded->observedAddr.has_value());
  EXPECT_TRUE(decoded->protocols.empty());

  IdentifyMessage crowded;
  for (std::size_t i = 0; i < kMaxProtocols + 20; ++i)
    crowded.protocols.push_back("/p/" + std::to_string(i));
  crowded.protocols.push_back(std::string(kMaxProtocolLength + 1, 'x'));
  auto bounded = decodeExchange(prefixed(encodeMessage(crowded)));
  ASSERT_TRUE(bounded.ok());
  // Entries beyond the limit are cut off and the message still decodes. Too many protocols is thus
  // treated differently from too many bytes, which is refused below.
  EXPECT_EQ(bounded->protocols.size(), kMaxProtocols);

  // An exchange without any bytes is an error, unlike the framed empty message that decodes fine
  // in the round-trip test. The truncated bytes fail in either form: as a prefix 0x0a promises 10
  // bytes where 2 follow, and as a bare tag it opens a field of 5 bytes where 1 follows. In 0xff
  // 0xff 0xff each byte announces another, so the number never ends. The last case is a single
  // byte over the limit.
  const std::vector<std::pair<const char*, Bytes>> bad{
      {"empty", {}},
      {"truncated", {0x0a, 0x05, 0x01}},
      {"not protobuf", {0xff, 0xff, 0xff}},
      {"too large", Bytes(kMaxExchangeBytes + 1, 0)},
  };
  for (const auto& [name, wire] : bad) {
    EXPECT_FALSE(decodeExchange(wire).ok()) << name;
  }
}

// One message is changed step by step, so the order of the blocks matters. A wrong or unreadable
// key fails the whole check, whereas a bad record is only left out, with the reason in
// recordProblem and the listen addresses kept.
TEST(IdentifyCheckTest, TrustsOnlyThePeersOwnKeyAndRecord) {
  auto key = *PrivateKey::generateEd25519();
  const PeerId peer = PeerId::fromPublicKey(key.publicKey());
  auto otherKey = *PrivateKey::generateEd25519();
  const std::vector<Multiaddr> certified{addr("/ip4/10.0.0.9/tcp/9")};

  IdentifyMessage message;
  message.listenAddrs = {addr("/ip4/10.0.0.1/tcp/1")};
  auto plain = checkIdentify(message, peer);  // no key, no record: fine
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->publicKey.has_value());
  EXPECT_EQ(plain->addresses, message.listenAddrs);
  EXPECT_FALSE(plain->record.has_value());

  message.publicKey = otherKey.publicKey().marshal();
  EXPECT_FALSE(checkIdentify(message, peer).ok());
  message.publicKey = Bytes{1, 2, 3};
  EXPECT_FALSE(checkIdentify(message, peer).ok());
  // The right key goes back in before the record cases, which would otherwise fail because of the
  // key and never get as far as the record.
  message.publicKey = key.publicKey().marshal();

  message.signedPeerRecord = *makeSignedPeerRecord(key, 7, certified);
  auto good = checkIdentify(message, peer);
  ASSERT_TRUE(good.ok()) << good.message();
  EXPECT_EQ(good->publicKey, key.publicKey());
  // Even with a good record the result keeps the unsigned addresses apart from the certified ones.
  // The caller chooses between them once the signature has been checked.
  EXPECT_EQ(good->addresses, message.listenAddrs);
  ASSERT_TRUE(good->record.has_value());
  EXPECT_EQ(good->record->record.addrs, certified);
  EXPECT_TRUE(good->record->check().ok());

  // This record is properly signed, but by another key and so for another peer. It is dropped here
  // already, without waiting for the signature check.
  message.signedPeerRecord = *makeSignedPeerRecord(otherKey, 7, certified);
  auto foreign = checkIdentify(message, peer);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->record.has_value());
  EXPECT_EQ(foreign->addresses, message.listenAddrs);
  EXPECT_FALSE(foreign->recordProblem.empty());

  // A bad signature shows only when the record is checked (on first use).
  auto tampered = *makeSignedPeerRecord(key, 7, certified);
  // Flipping one bit of the signature leaves the envelope readable and its peer unchanged, so
  // checkIdentify() still hands the record over and only check() refuses it.
  tampered[tampered.size() - 1] ^= 0x01;
  message.signedPeerRecord = tampered;
  auto broken = checkIdentify(message, peer);
  ASSERT_TRUE(broken.ok());
  ASSERT_TRUE(broken->record.has_value());
  EXPECT_FALSE(broken->record->check().ok());

  // A field tag followed by a length that breaks off, so the envelope cannot even be taken apart.
  message.signedPeerRecord = Bytes{0x0a, 0xff};
  auto garbage = checkIdentify(message, peer);
  ASSERT_TRUE(garbage.ok());
  EXPECT_FALSE(garbage->record.has_value());
  EXPECT_FALSE(garbage->recordProblem.empty());
}

// An identify answer made by js-libp2p 0.29.4 (saved as a fuzz seed): its
// signed record must open and certify the addresses.
TEST(IdentifyCheckTest, AcceptsWhatJsLibp2pSends) {
  std::ifstream file(
      std::string(MIRL_SOURCE_DIR) + "/fuzz/corpus/identify_exchange_fuzz/js_identify",
      std::ios::binary);
  ASSERT_TRUE(file.good());
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. Binary mode above matters too, since translated line ends would change the bytes.
  const Bytes wire((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto message = decodeExchange(wire);
  ASSERT_TRUE(message.ok()) << message.message();
  EXPECT_EQ(message->agentVersion, "js-libp2p/0.29.4");
  EXPECT_EQ(message->protocolVersion, "ipfs/0.1.0");
  EXPECT_EQ(message->protocols,
            (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/meshsub/1.1.0"}));
  EXPECT_EQ(message->observedAddr, addr("/ip4/10.1.2.3/tcp/5555"));
  ASSERT_TRUE(message->publicKey.has_value());
  auto key = PublicKey::unmarshal(*message->publicKey);
  ASSERT_TRUE(key.ok());
  // The saved answer comes without a connection, so the expected peer is derived from the key
  // inside it. The record must then belong to that same peer.
  auto checked = checkIdentify(*message, PeerId::fromPublicKey(*key));
  ASSERT_TRUE(checked.ok()) << checked.message();
  ASSERT_TRUE(checked->record.has_value()) << checked->recordProblem;
  EXPECT_TRUE(checked->record->check().ok());
  EXPECT_EQ(checked->record->record.addrs,
            (std::vector<Multiaddr>{addr("/ip4/127.0.0.1/tcp/4001"),
                                    addr("/ip4/127.0.0.1/tcp/4002/ws")}));
}

TEST(IdentifyStreamTest, WritesAndReadsAnExchangeOverTcp) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // The acceptor is already listening, so the system completes this connection before accept() is
  // called below. That is why one thread can do both without blocking.
  client.connect(acceptor.local_endpoint());
  auto writer = std::make_shared<TcpStream>(std::move(client));
  auto reader = std::make_shared<TcpStream>(acceptor.accept());
  const auto message = fullMessage();
  std::optional<Result<IdentifyMessage>> received;
  // The lambda captures nothing and gets all it needs as parameters, because parameters are copied
  // into the coroutine's frame while captures would vanish with the temporary closure. `received`
  // is passed by pointer and outlives the run below.
  asio::co_spawn(
      io,
      [](StreamPtr out, StreamPtr in, IdentifyMessage sent,
         std::optional<Result<IdentifyMessage>>* result) -> Task<void> {
        auto written = co_await writeMessage(*out, sent);
        // An exchange may consist of several messages, so the reader learns only from the closed
        // write side that no more will follow. The other direction stays open.
        if (written) written = co_await out->closeWrite();
        if (!written) {
          // A write error goes into the same slot as the read result, so the assertions below
          // print its message.
          result->emplace(written.error());
          co_return;
        }
        auto read = co_await readExchange(*in);
        result->emplace(std::move(read));
      }(writer, reader, message, &received),
      asio::detached);
  // Returns as soon as the coroutine is done. If the exchange hangs, it stops after 10 s with
  // `received` still empty, so the test fails instead of blocking the whole run.
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(received->ok()) << received->message();
  expectSame(**received, message);
}

}  // namespace
}  // namespace p2p::identify
