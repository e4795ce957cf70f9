// Identify between two of our hosts: what each side learns, the signed peer
// record, pushes and deltas, and peers whose identify cannot be trusted.
#include "p2p/host/host_test_support.hpp"
#include "p2p/identify/identify_check.hpp"
#include "p2p/identify/identify_message.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/record/peer_record.hpp"

namespace p2p::testing {
namespace {

// Runs two hosts, a and b, in one process and checks what identify leaves behind on each side. A
// test lets a dial b, then compares the peer store, the recorded events and the captured log with
// what the other host says of itself. Other tests speak the protocol by hand: they ask for a
// message, send a delta, or put a forged answer in place of b's handler. That handler must be
// swapped before the hosts connect, because the dialer has finished with identify by the time
// connect returns.
class HostIdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = startHost(testConfig("agent-a/1.0", &logA));
    b = startHost(testConfig("agent-b/2.0", &logB));
    ASSERT_TRUE(a && b);
    eventsA.attach(*a);
    eventsB.attach(*b);
  }
  void connect() {
    auto status = a->connect(b->peerId(), {listenAddress(*b)});
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // Declared before the hosts: hosts close first, so no event or log line
  // arrives at a destroyed recorder.
  LogCapture logA, logB;
  EventRecorder eventsA, eventsB;
  std::unique_ptr<HostFacade> a, b;
};

TEST_F(HostIdentifyTest, BothSidesLearnEachOther) {
  connect();
  // Each key is read from its owner, so the peer store comparisons below have a reference that did
  // not travel through identify.
  const PublicKey keyA =
      query<PublicKey>(*a, [](Host& host) { return host.identity().publicKey(); });
  const PublicKey keyB =
      query<PublicKey>(*b, [](Host& host) { return host.identity().publicKey(); });
  const Multiaddr addressB = listenAddress(*b);

  // The dialer knows everything once connect has returned.
  EXPECT_EQ(query<std::string>(
                *a, [&](Host& h) { return h.peerStore().agentVersion(b->peerId()).value_or(""); }),
            "agent-b/2.0");
  // A missing value becomes an empty string, so the comparison fails with a readable message
  // instead of dereferencing an empty optional.
  EXPECT_EQ(
      query<std::string>(
          *a, [&](Host& h) { return h.peerStore().protocolVersion(b->peerId()).value_or(""); }),
      "ipfs/0.1.0");
  EXPECT_TRUE(
      query<bool>(*a, [&](Host& h) { return h.peerStore().publicKey(b->peerId()) == keyB; }));
  auto addressesOfB = query<std::vector<Multiaddr>>(
      *a, [&](Host& h) { return h.peerStore().addresses(b->peerId()); });
  EXPECT_NE(std::find(addressesOfB.begin(), addressesOfB.end(), addressB), addressesOfB.end());
  // b saw a coming from the local end of a's connection.
  const auto localOfA =
      query<Multiaddr>(*a, [&](Host& h) { return h.connections(b->peerId()).at(0).localAddr; });
  auto observedByB =
      query<std::vector<Multiaddr>>(*a, [](Host& h) { return h.observedAddresses(); });
  // The whole list is compared: with one connection there must be exactly one observed address,
  // and it must equal a's own end of that connection.
  EXPECT_EQ(observedByB, std::vector<Multiaddr>{localOfA});
  EXPECT_TRUE(eventsA.seen(HostEventKind::kPeerIdentified, b->peerId(), [](const HostEvent& e) {
    return hasProtocol(e.protocols, "/ipfs/ping/1.0.0");
  }));

  // The listener asks too.
  ASSERT_TRUE(
      eventually([&] { return eventsB.seen(HostEventKind::kPeerIdentified, a->peerId()); }));
  EXPECT_EQ(query<std::string>(
                *b, [&](Host& h) { return h.peerStore().agentVersion(a->peerId()).value_or(""); }),
            "agent-a/1.0");
  EXPECT_TRUE(
      query<bool>(*b, [&](Host& h) { return h.peerStore().publicKey(a->peerId()) == keyA; }));
  auto observedByA =
      query<std::vector<Multiaddr>>(*b, [](Host& h) { return h.observedAddresses(); });
  // a reports the address it dialed, so b sees its own listen address come back as the observed
  // one.
  EXPECT_EQ(observedByA, std::vector<Multiaddr>{addressB});
  EXPECT_TRUE(eventsB.seen(HostEventKind::kPeerConnected, a->peerId()));
}

// Asks `peer` for its identify over a new stream from `facade`'s host.
Result<identify::IdentifyMessage> askIdentify(HostFacade& facade, const PeerId& peer) {
  // The write side is closed at once because the request has no body. A failure there is ignored,
  // and the read that follows decides the result.
  return onIo<identify::IdentifyMessage>(
      facade, [peer](std::shared_ptr<Host> host) -> Task<Result<identify::IdentifyMessage>> {
        std::vector<std::string> protocols{std::string(identify::kProtocolId)};
        auto stream = co_await host->newStream(peer, protocols);
        if (!stream) co_return stream.error();
        auto ended = co_await stream->stream->closeWrite();
        (void)ended;
        auto read = co_await identify::readExchange(*stream->stream);
        // Reset only after the read has ended, so no part of the answer is cut off.
        stream->stream->reset();
        co_return read;
      });
}

TEST_F(HostIdentifyTest, TheAnswerCarriesAVerifiableSignedPeerRecord) {
  connect();
  const PeerId peerB = b->peerId();
  auto message = askIdentify(*a, peerB);
  ASSERT_TRUE(message.ok()) << message.message();
  ASSERT_TRUE(message->signedPeerRecord.has_value());
  auto record = openSignedPeerRecord(*message->signedPeerRecord);
  ASSERT_TRUE(record.ok()) << record.message();
  EXPECT_EQ(record->peerId, peerB);
  // b listens on one address, so the signed record must hold just that one, and the unsigned list
  // beside it must agree.
  EXPECT_EQ(record->addrs, std::vector<Multiaddr>{listenAddress(*b)});
  EXPECT_EQ(message->listenAddrs, record->addrs);
  // There are two levels of result: the message as a whole can pass while its record is absent,
  // and then recordProblem tells why.
  auto checked = identify::checkIdentify(*message, peerB);
  ASSERT_TRUE(checked.ok()) << checked.message();
  ASSERT_TRUE(checked->record.has_value()) << checked->recordProblem;
  EXPECT_TRUE(checked->record->check().ok());
  EXPECT_EQ(message->agentVersion, "agent-b/2.0");
  EXPECT_TRUE(message->observedAddr.has_value());
}

TEST_F(HostIdentifyTest, AHostThatOnlyDialsSendsNoSignedPeerRecord) {
  auto config = testConfig("dialer/1.0");
  config.listenAddrs.clear();
  auto dialer = startHost(std::move(config));
  ASSERT_TRUE(dialer);
  auto status = dialer->connect(b->peerId(), {listenAddress(*b)});
  ASSERT_TRUE(status.ok()) << status.message();
  // b asks over the connection the dialer opened. With no listen address the dialer could not be
  // dialed back.
  auto message = askIdentify(*b, dialer->peerId());
  ASSERT_TRUE(message.ok()) << message.message();
  EXPECT_EQ(message->agentVersion, "dialer/1.0");
  EXPECT_TRUE(message->listenAddrs.empty());
  EXPECT_FALSE(message->signedPeerRecord.has_value());
}

TEST_F(HostIdentifyTest, ProtocolChangesArePushed) {
  connect();
  const std::string extra = "/test/extra/1.0.0";
  auto added = onIo<bool>(*b, [extra](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    // Nobody opens this protocol in the test. Registering the name is enough to change b's
    // protocol list and trigger the push.
    host->setStreamHandler(extra, [](ProtocolStream stream) -> Task<void> {
      stream.stream->reset();
      co_return;
    });
    co_return true;
  });
  ASSERT_TRUE(added.ok());
  auto hasExtra = [&](const HostEvent& e) { return hasProtocol(e.protocols, extra); };
  ASSERT_TRUE(eventually(
      [&] { return eventsA.seen(HostEventKind::kPeerProtocolsChanged, b->peerId(), hasExtra); }));
  EXPECT_TRUE(query<bool>(*a, [&](Host& h) { return h.peerStore().supports(b->peerId(), extra); }));

  auto removed = onIo<bool>(*b, [extra](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    host->removeStreamHandler(extra);
    co_return true;
  });
  ASSERT_TRUE(removed.ok());
  // Polls the store rather than the events, since the addition above has already recorded an event
  // of the same kind for b.
  ASSERT_TRUE(eventually([&] {
    return !query<bool>(*a, [&](Host& h) { return h.peerStore().supports(b->peerId(), extra); });
  }));
}

TEST_F(HostIdentifyTest, DeltasAddAndRemoveProtocols) {
  connect();
  const PeerId peerB = b->peerId();
  auto sent = onIo<bool>(*a, [peerB](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    std::vector<std::string> protocols{std::string(identify::kDeltaProtocolId)};
    auto stream = co_await host->newStream(peerB, protocols);
    if (!stream) co_return stream.error();
    identify::IdentifyMessage delta;
    // The first list is added and the second removed: b should gain /test/new/1.0.0 and lose ping
    // from what it holds about a.
    delta.delta = identify::Delta{{"/test/new/1.0.0"}, {"/ipfs/ping/1.0.0"}};
    auto written = co_await identify::writeMessage(*stream->stream, delta);
    // Closing is tried only after a good write, and both outcomes land in `written`, so one check
    // below covers either failure.
    if (written) written = co_await stream->stream->closeWrite();
    if (!written) co_return written.error();
    co_return true;
  });
  ASSERT_TRUE(sent.ok()) << sent.message();
  ASSERT_TRUE(eventually([&] {
    // One event must meet all three conditions. That /ipfs/id/1.0.0 is still listed shows the
    // delta was applied to the known list and did not replace it.
    return eventsB.seen(HostEventKind::kPeerProtocolsChanged, a->peerId(), [](const HostEvent& e) {
      return hasProtocol(e.protocols, "/test/new/1.0.0") &&
             !hasProtocol(e.protocols, "/ipfs/ping/1.0.0") &&
             hasProtocol(e.protocols, "/ipfs/id/1.0.0");
    });
  }));
}

// A peer answering identify with `answer` instead of the real thing.
void replaceIdentify(HostFacade& facade, std::function<Bytes(const ConnectionInfo&)> answer) {
  // Registers under identify's own protocol id, so a's question reaches this handler. The bytes
  // from `answer` go out unchanged, which means `answer` must supply the length prefix itself.
  auto done = onIo<bool>(facade, [answer](std::shared_ptr<Host> host) -> Task<Result<bool>> {
    host->setStreamHandler(std::string(identify::kProtocolId),
                           [answer](ProtocolStream stream) -> Task<void> {
                             const Bytes reply = answer(stream.connection);
                             auto wrote = co_await stream.stream->write(reply);
                             auto ended = co_await stream.stream->closeWrite();
                             (void)wrote;
                             (void)ended;
                           });
    co_return true;
  });
  ASSERT_TRUE(done.ok());
}

TEST_F(HostIdentifyTest, AnIdentifyThatCannotBeTrustedIsLoggedAndConnectStillEnds) {
  struct Case {
    const char* name;
    std::function<Bytes(const ConnectionInfo&)> answer;
    const char* logged;
  };
  // Each reply fails at a different stage: a well-formed message with the wrong key, a frame whose
  // length of 5 is right but whose body does not parse, and a reply ten bytes over the exchange
  // limit.
  const std::vector<Case> cases{
      {"someone else's key",
       [](const ConnectionInfo&) {
         identify::IdentifyMessage message;
         // A freshly generated key cannot yield b's peer id, which is the mismatch this case
         // needs.
         message.publicKey = PrivateKey::generateEd25519()->publicKey().marshal();
         message.agentVersion = "liar/1.0";
         Bytes body = identify::encodeMessage(message);
         // One byte is a complete varint only for lengths up to 127. This body stays below that,
         // with a short key and an eight-character agent string.
         Bytes framed{static_cast<std::uint8_t>(body.size())};
         framed.insert(framed.end(), body.begin(), body.end());
         return framed;
       },
       "does not match"},
      {"garbage", [](const ConnectionInfo&) { return Bytes{0x05, 0xff, 0xff, 0xff, 0xff, 0xff}; },
       "malformed"},
      {"oversized",
       [](const ConnectionInfo&) { return Bytes(identify::kMaxExchangeBytes + 10, 0x08); },
       "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a fresh pair for each case, replacing the pair from the round before, so no
    // connection or stored peer data carries over.
    SetUp();
    replaceIdentify(*b, c.answer);
    connect();
    // logA keeps its lines from one case to the next, so each case looks for a different text.
    EXPECT_TRUE(logA.contains(LogLevel::kError, c.logged));
    EXPECT_FALSE(query<bool>(
        *a, [&](Host& h) { return h.peerStore().agentVersion(b->peerId()).has_value(); }));
    // No waiting is needed to show absence, because identify is over once connect has returned.
    EXPECT_FALSE(eventsA.seen(HostEventKind::kPeerIdentified, b->peerId()));
    EXPECT_TRUE(a->ping(b->peerId()).ok());  // the connection itself is fine
  }
}

TEST_F(HostIdentifyTest, ABadRecordSignatureShowsOnFirstUseAndItsAddressesAreNotUsed) {
  const auto signedAddr = *Multiaddr::parse("/ip4/10.9.9.9/tcp/9");
  const auto unsignedAddr = *Multiaddr::parse("/ip4/10.8.8.8/tcp/8");
  // The message carries b's real key, so it passes the identity check and the record's signature
  // is the only thing wrong.
  const Bytes publicKeyB =
      query<Bytes>(*b, [](Host& h) { return h.identity().publicKey().marshal(); });
  const auto identityB = query<PrivateKey>(*b, [](Host& h) { return h.identity(); });
  // Captures by copy, since the host keeps the handler and runs it later, when a connects.
  replaceIdentify(*b, [=](const ConnectionInfo&) {
    identify::IdentifyMessage message;
    message.publicKey = publicKeyB;
    message.listenAddrs = {unsignedAddr};
    Bytes record = *makeSignedPeerRecord(identityB, 1, {signedAddr});
    record.back() ^= 0x01;  // the last byte belongs to the signature
    message.signedPeerRecord = record;
    Bytes body = identify::encodeMessage(message);
    Bytes framed;
    // The record makes the body longer, so the prefix is a real varint: a length of 300, for
    // example, takes the two bytes 0xac 0x02.
    appendVarint(framed, body.size());
    framed.insert(framed.end(), body.begin(), body.end());
    return framed;
  });
  connect();
  // A bad record does not spoil the rest of the message, so the peer still counts as identified.
  EXPECT_TRUE(eventsA.seen(HostEventKind::kPeerIdentified, b->peerId()));
  EXPECT_FALSE(logA.contains(LogLevel::kInfo, "signed peer record"));  // not checked yet
  // Asking for the addresses is the first use that has the signature checked. The log check above
  // must therefore stay before this query, and the one at the end after it.
  auto addressesOfB = query<std::vector<Multiaddr>>(
      *a, [&](Host& h) { return h.peerStore().addresses(b->peerId()); });
  EXPECT_NE(std::find(addressesOfB.begin(), addressesOfB.end(), unsignedAddr), addressesOfB.end());
  EXPECT_EQ(std::find(addressesOfB.begin(), addressesOfB.end(), signedAddr), addressesOfB.end());
  EXPECT_TRUE(logA.contains(LogLevel::kInfo, "signature does not verify"));
}

}  // namespace
}  // namespace p2p::testing
