// Circuit relay v1 against real js-libp2p 0.29.4 peers
// (tests/interop/js/relay_peer.js): our host dials a js peer through a js
// relay and a js peer dials our host through it, with pings both ways over
// the circuit; a js peer that asks our host to relay gets status 270.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "interop/command_peer.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/relay/relay_transport.hpp"
#include "p2p/transport/tcp_transport.hpp"
#include "support/eventually.hpp"

namespace p2p::interop {
namespace {

using namespace std::chrono_literals;

// Each test runs one host of ours inside the test process and two js peers as child processes.
// SetUp starts the host on loopback with the TCP and relay transports and keeps the address it
// bound. A test then starts its js peers, steers them with text commands through `ask`, builds
// circuit addresses from their ids, and checks the result from both ends. Whoever is to be reached
// through a relay must be connected to it before the circuit is dialed.
class RelayJsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig config = defaultHostConfig();
    config.identity = *PrivateKey::generateEd25519();
    config.transports = {tcpTransport(), relay::relayTransport()};
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // running host below.
    config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), relay::circuitListenAddress()};
    config.agentVersion = "mirl-interop/0.1.0";
    auto started = HostFacade::start(std::move(config));
    ASSERT_TRUE(started.ok()) << started.message();
    host_ = std::move(*started);
    auto addresses = host_->listenAddresses();
    ASSERT_TRUE(addresses.ok() && !addresses->empty());
    address_ = addresses->front();
  }

  void TearDown() override {
    for (auto& peer : js_) peer.process.reset();
    // `host_` is null when the start failed, because gtest runs TearDown even after a fatal
    // failure in SetUp.
    if (host_) (void)host_->close();
  }

  // The reference points into `js_`, so a later call that makes the vector grow would leave it
  // dangling. Tests therefore reserve room for their peers first.
  JsPeer& startJs(bool hop) {
    std::vector<std::string> args;
    if (hop) args.push_back("hop");
    return js_.emplace_back(startCommandPeer("relay_peer.js", args));
  }

  static std::string dialString(const Multiaddr& address, const PeerId& id) {
    return address.toString() + "/p2p/" + id.toBase58();
  }
  static std::string circuit(const JsPeer& relay, const PeerId& target) {
    return dialString(relay.address, relay.id) + "/p2p-circuit/p2p/" + target.toBase58();
  }

  std::vector<ConnectionInfo> connectionsTo(const PeerId& peer) {
    auto found = host_->run<std::vector<ConnectionInfo>>(
        [peer](std::shared_ptr<Host> host) -> Task<Result<std::vector<ConnectionInfo>>> {
          co_return host->connections(peer);
        },
        20s);
    // A failed or late query looks the same as having no connections.
    return found ? *found : std::vector<ConnectionInfo>{};
  }

  bool onlyRelayedTo(const PeerId& peer) {
    auto connections = connectionsTo(peer);
    // `all_of` is true for an empty list, so without the first check a missing connection would
    // pass as relayed.
    return !connections.empty() && std::all_of(connections.begin(), connections.end(),
                                               [](const ConnectionInfo& c) { return c.relayed; });
  }

  std::unique_ptr<HostFacade> host_;
  Multiaddr address_;
  std::vector<JsPeer> js_;
};

TEST_F(RelayJsInteropTest, OurHostDialsAJsPeerThroughAJsRelay) {
  js_.reserve(2);
  JsPeer& relay = startJs(true);
  JsPeer& target = startJs(false);
  ASSERT_FALSE(HasFailure());
  // The target keeps a connection to the relay (a passive relay needs one).
  target.ask("dial " + dialString(relay.address, relay.id), "DIALED");

  Status connected = host_->connect(target.id, {*Multiaddr::parse(circuit(relay, target.id))});
  ASSERT_TRUE(connected.ok()) << connected.message();
  EXPECT_TRUE(onlyRelayedTo(target.id));
  auto rtt = host_->ping(target.id);
  EXPECT_TRUE(rtt.ok()) << rtt.message();
  target.ask("ping " + host_->peerId().toBase58(), "PING");
  // Checked again because the ping from the js side must not have added a direct connection.
  EXPECT_TRUE(onlyRelayedTo(target.id));
}

TEST_F(RelayJsInteropTest, AJsPeerDialsOurHostThroughAJsRelay) {
  js_.reserve(2);
  JsPeer& relay = startJs(true);
  JsPeer& dialer = startJs(false);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host_->connect(relay.id, {relay.address}).ok());

  dialer.ask("dial " + circuit(relay, host_->peerId()), "DIALED", 30s, host_->peerId().toBase58());
  dialer.ask("ping " + host_->peerId().toBase58(), "PING");
  // The dialer's answer comes from another process and may arrive before our host lists the
  // connection, hence the polling.
  ASSERT_TRUE(mirl::testing::eventually([&] { return onlyRelayedTo(dialer.id); }));
  auto rtt = host_->ping(dialer.id);
  EXPECT_TRUE(rtt.ok()) << rtt.message();
}

TEST_F(RelayJsInteropTest, AJsPeerThatAsksUsToRelayGetsStatus270) {
  js_.reserve(2);
  JsPeer& asker = startJs(false);
  JsPeer& target = startJs(false);
  ASSERT_FALSE(HasFailure());
  // With the target already connected to us, the refusal cannot be blamed on a missing connection
  // to it.
  ASSERT_TRUE(host_->connect(target.id, {target.address}).ok());
  const std::string viaUs =
      dialString(address_, host_->peerId()) + "/p2p-circuit/p2p/" + target.id.toBase58();
  const std::string failure = asker.ask("dial " + viaUs, "FAIL", 30s, "270");
  // The full phrase is matched because the bare digits could also turn up in a port number.
  EXPECT_NE(failure.find("HOP request failed with code 270"), std::string::npos) << failure;
}

}  // namespace
}  // namespace p2p::interop
