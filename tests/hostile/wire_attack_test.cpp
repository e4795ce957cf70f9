// Attacks below the muxer on a real node process: garbage and huge length
// prefixes in multistream and secio, a secio peer that claims a key it does
// not hold, broken MACs after the handshake, hundreds of silent connections,
// and a node that runs out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "hostile/attacked_node.hpp"
#include "hostile/attacker.hpp"
#include "p2p/host/descriptor_headroom.hpp"
#include "p2p/secio/ephemeral_key.hpp"
#include "p2p/secio/length_prefix.hpp"
#include "p2p/secio/messages.hpp"

namespace mirl {
namespace {

using testing::AttackedNode;
using testing::Attacker;
using testing::message;
using testing::text;
using namespace std::chrono_literals;

// Resident memory the node may gain from one of these attacks: the 4 MiB
// ASan quarantine, a few connections' handshake and frame buffers (a secio
// frame buffer starts at 1 MiB) and allocator slack; a leak or a buffer
// sized by an announced length would be far above it.
constexpr long kWireGrowthKiB = 24 * 1024;

p2p::Bytes concat(std::initializer_list<p2p::Bytes> parts) {
  p2p::Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Deterministic bytes that parse as nothing in particular.
p2p::Bytes garbage(std::size_t size) {
  p2p::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

p2p::Bytes bigEndian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A secio dialler that proposes one key and signs its key exchange with
// another: it claims an identity it cannot prove.
p2p::Task<p2p::Status> claimAnotherKey(p2p::StreamPtr raw) {
  using namespace p2p::secio;
  const p2p::PrivateKey claimed = Attacker::freshKey();
  const p2p::PrivateKey signer = Attacker::freshKey();
  std::vector<std::string> security{"/secio/1.0.0"};
  auto selected = co_await p2p::multistream::selectProtocol(*raw, security);
  if (!selected) co_return selected.error();
  Propose local;
  local.rand = p2p::Bytes(16, 7);
  local.pubkey = claimed.publicKey().marshal();
  local.exchanges = "P-256";
  local.ciphers = "AES-256";
  local.hashes = "SHA256";
  const p2p::Bytes localBytes = encodePropose(local);
  const p2p::Bytes proposal = withLengthPrefix(localBytes);
  auto sent = co_await raw->write(proposal);
  if (!sent) co_return sent;
  auto remote = co_await readLengthPrefixed(*raw, 64 * 1024);
  if (!remote) co_return remote.error();
  if (!*remote) co_return p2p::makeError("the node ended the handshake");
  auto ephemeral = EphemeralKey::generate(Curve::P256);
  if (!ephemeral) co_return ephemeral.error();
  const p2p::Bytes covered = concat({localBytes, **remote, ephemeral->publicPoint()});
  auto signature = signer.sign(covered);
  if (!signature) co_return signature.error();
  Exchange exchange{ephemeral->publicPoint(), *signature};
  const p2p::Bytes wire = withLengthPrefix(encodeExchange(exchange));
  auto exchanged = co_await raw->write(wire);
  co_return exchanged;
}

// ---- one connection, one attack -------------------------------------------------

struct WireCase {
  std::string name;
  // Takes a connection as far as the attack needs and sends the attack;
  // returns the stream the node must then close.
  std::function<p2p::StreamPtr(Attacker&, unsigned short port)> attack;
  // The one log line that tells why the node dropped it.
  std::string dropLine;
};

p2p::StreamPtr rawThen(Attacker& attacker, unsigned short port, p2p::Bytes bytes) {
  auto raw = attacker.tcp(port);
  if (raw) {
    EXPECT_TRUE(attacker.send(raw, std::move(bytes)));
  }
  return raw;
}

p2p::StreamPtr secioSelectedThen(Attacker& attacker, unsigned short port, p2p::Bytes bytes) {
  auto raw = attacker.tcp(port);
  if (!raw) return nullptr;
  EXPECT_TRUE(attacker.select(raw, "/secio/1.0.0"));
  EXPECT_TRUE(attacker.send(raw, std::move(bytes)));
  return raw;
}

// After the handshake (and the muxer, if given), bytes written under secio.
p2p::StreamPtr underSecioThen(Attacker& attacker, unsigned short port, const std::string& muxer,
                              p2p::Bytes bytes) {
  auto link = muxer.empty() ? attacker.secure(port) : attacker.muxed(port, muxer);
  if (!link) return nullptr;
  EXPECT_TRUE(attacker.send(link->raw, std::move(bytes)));
  return link->raw;
}

const std::string kHeader = "/multistream/1.0.0";

// Attacks on multistream and the secio handshake.
std::vector<WireCase> handshakeCases() {
  return {
      {"GarbageBeforeMultistream",
       [](Attacker& a, unsigned short port) { return rawThen(a, port, garbage(4096)); },
       "failed: security negotiation"},
      {"GarbageDuringMultistream",
       [](Attacker& a, unsigned short port) {
         return rawThen(a, port, concat({message(kHeader), text("\x05/sec"), garbage(4096)}));
       },
       "failed: security negotiation"},
      {"HugeMultistreamLength",
       [](Attacker& a, unsigned short port) {
         return rawThen(a, port, concat({message(kHeader), p2p::encodeVarint(1ull << 40)}));
       },
       "failed: security negotiation"},
      {"EndlessUnknownSecurityProposals",
       [](Attacker& a, unsigned short port) {
         p2p::Bytes bytes = message(kHeader);
         for (int i = 0; i < 500; ++i)
           bytes = concat({bytes, message("/noise/" + std::to_string(i))});
         return rawThen(a, port, std::move(bytes));
       },
       "failed: security negotiation"},
      {"GarbageDuringSecioHandshake",
       [](Attacker& a, unsigned short port) {
         return secioSelectedThen(a, port, concat({bigEndian32(200), garbage(200)}));
       },
       "failed: security handshake: secio: "},
      {"HugeSecioHandshakeLength",
       [](Attacker& a, unsigned short port) {
         return secioSelectedThen(a, port, bigEndian32(0xFFFFFFFF));
       },
       "failed: security handshake: secio: "},
      {"ClaimedKeyNotHeld",
       [](Attacker& a, unsigned short port) {
         auto raw = a.tcp(port);
         if (!raw) return raw;
         auto done = a.run(claimAnotherKey(raw));
         EXPECT_TRUE(done && done->ok()) << (done ? done->message() : "timed out");
         return raw;
       },
       "failed: security handshake: secio: bad signature on the remote key exchange"},
  };
}

// Attacks once secio is up: broken MACs and frame lengths under the muxer.
std::vector<WireCase> securedCases() {
  return {
      {"BadMacBeforeMuxer",
       [](Attacker& a, unsigned short port) {
         return underSecioThen(a, port, "", concat({bigEndian32(64), garbage(64)}));
       },
       "failed: muxer negotiation: secio: MAC verification failed"},
      {"BadMacOnYamuxConnection",
       [](Attacker& a, unsigned short port) {
         return underSecioThen(a, port, "/yamux/1.0.0", concat({bigEndian32(64), garbage(64)}));
       },
       "secio: MAC verification failed"},
      {"BadMacOnMplexConnection",
       [](Attacker& a, unsigned short port) {
         return underSecioThen(a, port, "/mplex/6.7.0", concat({bigEndian32(64), garbage(64)}));
       },
       "secio: MAC verification failed"},
      {"HugeSecioFrameLength",
       [](Attacker& a, unsigned short port) {
         return underSecioThen(a, port, "/yamux/1.0.0", bigEndian32(0x7FFFFFFF));
       },
       "secio: frame of 2147483647 bytes exceeds the limit"},
      {"SecioFrameAtTheLimitNeverFinished",
       [](Attacker& a, unsigned short port) {
         // Announces 8 MiB and sends 3 MiB of it, then leaves: memory follows
         // the bytes that came, not the length announced.
         auto link = a.muxed(port, "/mplex/6.7.0");
         if (!link) return p2p::StreamPtr();
         EXPECT_TRUE(a.send(link->raw, concat({bigEndian32(8 * 1024 * 1024), garbage(3 << 20)})));
         link->raw->reset();
         return link->raw;
       },
       "secio: truncated frame"},
  };
}

// One node takes a table of attacks in turn; each one is followed by the
// checks, with the latest honest peer as the one from before. Two tables, so
// that they run side by side.
class WireAttack : public AttackedNode, public ::testing::WithParamInterface<bool> {};

TEST_P(WireAttack, EachAttackIsDroppedWithOneLineWhileOthersChatOn) {
  startNetwork();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& wireCase : GetParam() ? securedCases() : handshakeCases()) {
    SCOPED_TRACE(wireCase.name);
    nextRound();
    {
      Attacker attacker;
      auto stream = wireCase.attack(attacker, port());
      ASSERT_TRUE(stream);
      sampleMemory();
      EXPECT_TRUE(attacker.closedByNode(stream)) << "the node kept the connection open";
      sampleMemory();
    }
    expectRecovered(kWireGrowthKiB, wireCase.dropLine);
    if (HasFatalFailure()) return;
    report(wireCase.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, WireAttack, ::testing::Bool(), [](const auto& param) {
  return param.param ? std::string("AfterHandshake") : std::string("Handshake");
});

class WireAttackFlood : public AttackedNode {};

// ---- many connections --------------------------------------------------------------

TEST_F(WireAttackFlood, HundredsOfSilentConnectionsLetHonestPeersIn) {
  startNetwork();
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::size_t kSilent = 300;
  {
    Attacker attacker;
    std::vector<p2p::StreamPtr> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
      silent.push_back(attacker.tcp(port()));
      ASSERT_TRUE(silent.back());
    }
    // Only 64 may wait in their handshake; the rest are dropped, one line each.
    EXPECT_TRUE(waitForStackLines("dropped to make room", kSilent - 64)) << stackLog();
    sampleMemory();
    EXPECT_LE(testing::openDescriptors(pid()), baseDescriptors() + 64 + 8);
    // An honest peer gets in while every handshake slot is taken.
    joinHonestPeer();
    sampleMemory();
  }
  // Every silent connection got exactly one line: dropped, or failed when it
  // ended.
  expectRecovered(kWireGrowthKiB, "inbound connection from /ip4/127.0.0.1/", kSilent);
  report("300 silent connections");
}

TEST_F(WireAttackFlood, OutOfDescriptorsAcceptBacksOffAndRecovers) {
  startNetwork();
  ASSERT_FALSE(HasFatalFailure());
  rlimit original{};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  {
    Attacker attacker;
    // A few descriptors beyond the node's reserve, then connections until
    // it stops accepting.
    constexpr long kReserve = static_cast<long>(p2p::kDescriptorReserve);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(baseDescriptors() + kReserve + 4);
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<p2p::StreamPtr> connections;
    for (int i = 0; i < 40; ++i) {
      connections.push_back(attacker.tcp(port()));
      ASSERT_TRUE(connections.back());
    }
    ASSERT_TRUE(waitForStackLines("Too many open files")) << stackLog();
    // Connections did not take the reserve: the rest of the process (its
    // files, outbound dials, the sanitizers' runtime) still finds room. The
    // last connection taken found one fewer than the reserve free; half of
    // it is the bound here, so a file the node opens meanwhile is no failure.
    EXPECT_LE(testing::openDescriptors(pid()), static_cast<long>(tight.rlim_cur) - kReserve / 2);

    // Out of descriptors, the accept loop waits between attempts instead of
    // spinning: over half a second the node uses a small part of one core.
    const auto cpuBefore = testing::cpuTime(pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);  // the window the CPU time is measured over
    const auto cpuUsed = testing::cpuTime(pid()) - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    ASSERT_GT(testing::residentKiB(pid()), 0) << "the node is gone:\n" << node().err();
    EXPECT_LT(cpuUsed * 4, wall)
        << "the node used " << cpuUsed.count() << " ms of CPU in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
        << " ms while out of descriptors";
    std::printf(
        "[figures] out of descriptors: %ld ms of CPU in %ld ms\n",
        static_cast<long>(cpuUsed.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()));
    sampleMemory();
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    // Descriptors are back: the node accepts the connections that waited.
    EXPECT_TRUE(waitForStackLines("accepting again")) << stackLog();
  }
  // One line when accepting started to fail, one when it worked again.
  EXPECT_EQ(stackLines("accepting again").size(), 1u) << stackLog();
  expectRecovered(kWireGrowthKiB, "Too many open files");
  report("out of descriptors");
}

}  // namespace
}  // namespace mirl
