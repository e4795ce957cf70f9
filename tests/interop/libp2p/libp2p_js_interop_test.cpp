// Our host against a real js-libp2p 0.29.4 node (tests/interop/js/libp2p_peer.js):
// secio, mplex, identify (with signed peer records and push), ping and
// protocol streams, with either side dialling, over TCP and WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "interop/command_peer.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "support/eventually.hpp"

namespace p2p::interop {
namespace {

using mirl::testing::eventually;

using namespace std::chrono_literals;

// SetUp gives this to our host as its agent version, and checkConnectedPair expects the js peer's
// identify answer to repeat it.
const std::string kOurAgent = "mirl-interop/0.1.0";
// Registered in SetUp, before any js peer runs, so the first identify already lists it. kJsEcho is
// added on a live connection instead, so our host has to learn of it from a push.
const std::string kOurEcho = "/test/echo/1.0.0";
const std::string kJsEcho = "/js/echo/1.0.0";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Two separators in a row give an empty part, while one at the very end adds none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The value of "key=value" among space-separated words.
std::string field(const std::string& line, const std::string& key) {
  // With "key=ok record=ok recordAddrs=/ip4/..." and key "record", the prefix tried is "record=",
  // which the word "recordAddrs=..." does not start with, so the result is "ok". The first
  // matching word wins.
  for (const auto& word : split(line, ' ')) {
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  // A visible marker rather than "": a comparison that fails on it names the absent key in the
  // test output.
  return "<missing " + key + ">";
}

// Sends back each chunk as it is read, until the other side ends its stream or a read or write
// fails. The stream is taken by value, so the coroutine owns it across its suspensions.
Task<void> echo(ProtocolStream stream) {
  std::vector<std::uint8_t> buffer(4096);
  while (true) {
    auto n = co_await stream.stream->readSome(buffer);
    // Zero bytes means the other side has finished writing, which is the normal way out of the
    // loop.
    if (!n || *n == 0) break;
    auto wrote = co_await stream.stream->write(ByteView(buffer).first(*n));
    if (!wrote) break;
  }
  // Ends our half so that a peer reading until end of stream gets its end. The result is dropped
  // because there is nothing left to do with the stream.
  auto ended = co_await stream.stream->closeWrite();
  (void)ended;
}

class LibP2pJsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig config = defaultHostConfig();
    config.identity = *PrivateKey::generateEd25519();
    // Port 0 lets the system pick a free port, so the real address is known only after the start,
    // from listenAddresses().
    config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    config.agentVersion = kOurAgent;
    config.timeouts.dial = 20s;
    // The callback writes to members of this fixture, so the host has to be closed while they
    // still exist; TearDown does that.
    config.log = [this](LogLevel level, std::string text) {
      std::lock_guard lock(logMutex_);
      // Each line is the numeric level, a space and the text. checkConnectedPair searches for "0
      // inbound stream from", so a change of this format would make that check pass without
      // testing anything.
      log_ += std::to_string(static_cast<int>(level)) + " " + text + "\n";
    };
    auto started = HostFacade::start(std::move(config));
    ASSERT_TRUE(started.ok()) << started.message();
    host_ = std::move(*started);
    // The handler must be in place before a js peer connects: checkConnectedPair expects it in the
    // protocols that the js side reports.
    ASSERT_TRUE(onIo([](Host& host) {
      host.setStreamHandler(kOurEcho, echo);
      host.subscribe([](const HostEvent&) {});
      return true;
    }));
  }

  void startJs(std::vector<std::string> args) {
    js_ = startCommandPeer("libp2p_peer.js", args);
    // startCommandPeer reports problems as test failures and may return a peer without process or
    // ID, so nothing of it is used before this check.
    ASSERT_FALSE(HasFailure());
    jsPeer_ = js_.id;
    // Sorts the announced addresses by transport; if several of one kind are announced, the last
    // one stays. jsWs_ remains empty when no WebSocket address is announced.
    for (const auto& address : js_.addresses) {
      (address.hasProtocol(proto::kWs) ? jsWs_ : jsTcp_) = address;
    }
    ASSERT_FALSE(jsTcp_.empty()) << js_.process->transcript();
  }

  // Sends a command and waits for its answer line.
  std::string ask(const std::string& command, const std::string& answer,
                  std::chrono::milliseconds limit = 20s) {
    return js_.ask(command, answer, limit);
  }

  // Runs `work` through the host's run() with a 20s limit. False means either that the run failed
  // or that `work` itself returned false.
  bool onIo(std::function<bool(Host&)> work) {
    auto done = host_->run<bool>(
        [work](std::shared_ptr<Host> host) -> Task<Result<bool>> { co_return work(*host); }, 20s);
    return done.ok() && *done;
  }

  // Fetches a value from the host by running `reader` through run(). A failed run is a test
  // failure and yields T{}, so T needs a default constructor and callers can go on with an empty
  // value.
  template <typename T>
  T read(std::function<T(Host&)> reader) {
    auto value = host_->run<T>(
        [reader](std::shared_ptr<Host> host) -> Task<Result<T>> { co_return reader(*host); }, 20s);
    EXPECT_TRUE(value.ok()) << value.message();
    return value ? std::move(*value) : T{};
  }

  Result<std::string> echoOnJs(const std::string& text) {
    // A local copy, so that the coroutine captures the ID itself and not the fixture.
    const PeerId peer = jsPeer_;
    return host_->run<std::string>(
        [peer, text](std::shared_ptr<Host> host) -> Task<Result<std::string>> {
          std::vector<std::string> protocols{kJsEcho};
          auto stream = co_await host->newStream(peer, protocols);
          if (!stream) co_return stream.error();
          auto written = co_await stream->stream->write(asBytes(text));
          // Our half is closed before reading, so that the js handler can see the end of the
          // input. `written` holds the first error of the two steps, and the close is skipped if
          // the write failed.
          if (written) written = co_await stream->stream->closeWrite();
          if (!written) co_return written.error();
          std::string back;
          std::vector<std::uint8_t> buffer(1024);
          while (true) {
            auto n = co_await stream->stream->readSome(buffer);
            if (!n) co_return n.error();
            // The text may come back in several pieces, so only the end of the stream completes
            // it.
            if (*n == 0) break;
            back.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          co_return back;
        },
        20s);
  }

  // Everything both sides should see once connected, whoever dialled.
  void checkConnectedPair(Direction ourDirection) {
    const std::string us = host_->peerId().toBase58();
    const std::string them = jsPeer_.toBase58();

    // Our view: an mplex connection (js speaks no yamux) and its identify.
    ASSERT_TRUE(eventually([&] {
      // Identify may finish after the connection is up. The agent version appearing in the peer
      // store is the sign that it has, and the peer store checks below rely on it.
      return read<std::optional<std::string>>(
                 [&](Host& h) { return h.peerStore().agentVersion(jsPeer_); })
          .has_value();
    })) << log();
    auto infos = read<std::vector<ConnectionInfo>>([&](Host& h) { return h.connections(jsPeer_); });
    // Fatal on any other count, because infos[0] is used from here to the end as the one
    // connection between the two.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].muxer, "/mplex/6.7.0");
    EXPECT_EQ(infos[0].direction, ourDirection);
    EXPECT_TRUE(jsPeer_.matches(infos[0].remoteKey));
    EXPECT_EQ(read<std::string>(
                  [&](Host& h) { return h.peerStore().agentVersion(jsPeer_).value_or(""); }),
              "js-libp2p/0.29.4");
    EXPECT_EQ(read<std::string>(
                  [&](Host& h) { return h.peerStore().protocolVersion(jsPeer_).value_or(""); }),
              "ipfs/0.1.0");
    auto theirProtocols =
        read<std::vector<std::string>>([&](Host& h) { return h.peerStore().protocols(jsPeer_); });
    for (const char* expected : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"}) {
      EXPECT_NE(std::find(theirProtocols.begin(), theirProtocols.end(), expected),
                theirProtocols.end())
          << expected;
    }
    EXPECT_TRUE(read<bool>([&](Host& h) {
      auto key = h.peerStore().publicKey(jsPeer_);
      return key.has_value() && jsPeer_.matches(*key);
    }));
    // Its signed record gave us the address it listens on.
    auto theirAddresses =
        read<std::vector<Multiaddr>>([&](Host& h) { return h.peerStore().addresses(jsPeer_); });
    EXPECT_NE(std::find(theirAddresses.begin(), theirAddresses.end(), jsTcp_),
              theirAddresses.end());

    // Its view: it identified us (protocols event), took our signed record,
    // and its own identify query of us checks out.
    auto protocols = js_.process->expect("PROTOCOLS", 20s, us);
    ASSERT_TRUE(protocols.has_value()) << js_.process->transcript();
    // The line was selected by our ID, so these are the protocols the js peer holds for our host.
    EXPECT_TRUE(contains(*protocols, "/ipfs/ping/1.0.0")) << *protocols;
    EXPECT_TRUE(contains(*protocols, kOurEcho)) << *protocols;
    EXPECT_EQ(ask("certified " + us, "CERTIFIED"), us + " yes");
    // One connection on its side too, the same one.
    // (an address it dialled keeps the /p2p/ suffix it was given)
    const std::string conns = ask("conns " + us, "CONNS");
    EXPECT_EQ(conns.rfind(std::string("1 ") +
                              (ourDirection == Direction::kOutbound ? "inbound:" : "outbound:") +
                              infos[0].localAddr.toString(),
                          0),
              0u)
        << conns;
    const std::string identify = ask("identify " + us, "IDENTIFY");
    EXPECT_EQ(field(identify, "key"), "ok") << identify;
    EXPECT_EQ(field(identify, "record"), "ok") << identify;
    EXPECT_EQ(field(identify, "agent"), kOurAgent) << identify;
    EXPECT_EQ(field(identify, "protocolVersion"), "ipfs/0.1.0") << identify;
    EXPECT_TRUE(contains(field(identify, "protocols"), "/ipfs/id/1.0.0")) << identify;
    // Our port differs from run to run, so only the fixed part of the address is compared.
    EXPECT_TRUE(contains(field(identify, "recordAddrs"), "/ip4/127.0.0.1/tcp/")) << identify;
    // Our answer tells it where we see it: its end of the connection.
    EXPECT_EQ(field(identify, "observed"), infos[0].remoteAddr.toString()) << identify;

    // Ping, both ways.
    for (int i = 0; i < 3; ++i) {
      auto rtt = host_->ping(jsPeer_);
      EXPECT_TRUE(rtt.ok()) << rtt.message();
      EXPECT_FALSE(ask("ping " + us, "PING").empty());
    }

    // Protocol streams, both ways; its new handler reaches us by identify push.
    EXPECT_EQ(ask("echo " + us + " " + kOurEcho + " hello-from-js", "ECHO"), "hello-from-js");
    ask("handle " + kJsEcho, "HANDLED");
    // The push arrives independently of the HANDLED answer, so wait until the peer store lists the
    // protocol before opening a stream for it.
    ASSERT_TRUE(eventually([&] {
      return read<bool>([&](Host& h) { return h.peerStore().supports(jsPeer_, kJsEcho); });
    })) << log();
    auto echoed = echoOnJs("hello-from-cpp");
    ASSERT_TRUE(echoed.ok()) << echoed.message();
    EXPECT_EQ(*echoed, "hello-from-cpp");

    // Our new handler reaches it by identify push.
    ASSERT_TRUE(onIo([](Host& h) {
      h.setStreamHandler("/test/extra/1.0.0", echo);
      return true;
    }));
    // Filtering by the new protocol name passes over PROTOCOLS lines printed before the handler
    // was added.
    EXPECT_TRUE(js_.process->expect("PROTOCOLS", 20s, "/test/extra/1.0.0").has_value())
        << js_.process->transcript();
    // No stream of its failed on our side (level 0 is error).
    EXPECT_FALSE(contains(log(), "0 inbound stream from")) << log();
  }

  std::string log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  // Also runs when SetUp or startJs stopped early, hence the null checks. The js peer is asked to
  // quit first, then our host closes, and only then is the process object released.
  void TearDown() override {
    if (js_.process) js_.process->send("quit");
    if (host_) {
      EXPECT_TRUE(host_->close().ok());
    }
    js_.process.reset();
  }

  std::unique_ptr<HostFacade> host_;
  JsPeer js_;
  // Copy of js_.id, set by startJs; empty of meaning before that call.
  PeerId jsPeer_;
  Multiaddr jsTcp_;
  Multiaddr jsWs_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(LibP2pJsInteropTest, OurHostDialsTheJsNode) {
  startJs({});
  auto connected = host_->connect(jsPeer_, {jsTcp_});
  ASSERT_TRUE(connected.ok()) << connected.message() << "\n" << log() << js_.process->transcript();
  EXPECT_TRUE(js_.process->expect("CONNECT", 10s, host_->peerId().toBase58()).has_value());
  checkConnectedPair(Direction::kOutbound);
}

TEST_F(LibP2pJsInteropTest, TheJsNodeDialsOurHost) {
  startJs({});
  auto ours = host_->listenAddresses();
  ASSERT_TRUE(ours.ok() && !ours->empty());
  const std::string target = ours->front().toString() + "/p2p/" + host_->peerId().toBase58();
  EXPECT_EQ(ask("dial " + target, "DIALED", 30s), host_->peerId().toBase58());
  // DIALED reports the js side only; our host may list the connection a little later.
  ASSERT_TRUE(eventually([&] {
    auto peers = host_->connectedPeers();
    return peers.ok() && std::find(peers->begin(), peers->end(), jsPeer_) != peers->end();
  }));
  checkConnectedPair(Direction::kInbound);
}

TEST_F(LibP2pJsInteropTest, OurHostReachesItsWebSocketListener) {
  startJs({"--ws"});
  ASSERT_FALSE(jsWs_.empty()) << js_.process->transcript();
  auto target = Multiaddr::parse(jsWs_.toString() + "/p2p/" + jsPeer_.toBase58());
  ASSERT_TRUE(target.ok());
  auto connected = host_->connect(jsPeer_, {*target});
  ASSERT_TRUE(connected.ok()) << connected.message() << "\n" << log() << js_.process->transcript();
  auto infos = read<std::vector<ConnectionInfo>>([&](Host& h) { return h.connections(jsPeer_); });
  ASSERT_EQ(infos.size(), 1u);
  // The address equals the WebSocket listener without the /p2p/ suffix used for dialling, which
  // shows that the connection did not go over the plain TCP address.
  EXPECT_EQ(infos[0].remoteAddr, jsWs_);
  EXPECT_EQ(
      read<std::string>([&](Host& h) { return h.peerStore().agentVersion(jsPeer_).value_or(""); }),
      "js-libp2p/0.29.4");
  for (int i = 0; i < 3; ++i) {
    auto rtt = host_->ping(jsPeer_);
    EXPECT_TRUE(rtt.ok()) << rtt.message();
  }
  const std::string us = host_->peerId().toBase58();
  EXPECT_FALSE(ask("ping " + us, "PING").empty());
  EXPECT_EQ(field(ask("identify " + us, "IDENTIFY"), "agent"), kOurAgent);
}

TEST_F(LibP2pJsInteropTest, AnRsaIdentityWhosePeerIdIsAHash) {
  startJs({"--key", "RSA"});
  // An RSA key is too long to be embedded in a peer ID, so the ID is a SHA-256 multihash, which in
  // base58 starts with "Qm".
  EXPECT_EQ(jsPeer_.toBase58().rfind("Qm", 0), 0u) << jsPeer_.toBase58();
  auto connected = host_->connect(jsPeer_, {jsTcp_});
  ASSERT_TRUE(connected.ok()) << connected.message() << "\n" << log() << js_.process->transcript();
  // The key cannot be recovered from such an ID, so it must have come from the peer itself;
  // matches() then ties it to the ID.
  EXPECT_TRUE(read<bool>([&](Host& h) {
    auto key = h.peerStore().publicKey(jsPeer_);
    return key.has_value() && key->type() == KeyType::RSA && jsPeer_.matches(*key);
  }));
  EXPECT_TRUE(host_->ping(jsPeer_).ok());
  EXPECT_EQ(field(ask("identify " + host_->peerId().toBase58(), "IDENTIFY"), "key"), "ok");
}

}  // namespace
}  // namespace p2p::interop
