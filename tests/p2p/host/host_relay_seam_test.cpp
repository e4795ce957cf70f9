// How a relay transport plugs in: a stand-in that takes /p2p-circuit
// addresses and reaches the peer over TCP (a real relay would use a stream
// of another connection), marking the connection relayed. The host dials it
// only when no direct address works and prefers a direct connection.
#include <atomic>

#include "p2p/host/host_test_support.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::testing {
namespace {

class StandInRelay final : public Transport {
 public:
  StandInRelay(boost::asio::any_io_executor executor, std::shared_ptr<std::atomic<int>> dials)
      : tcp_(std::move(executor)), dials_(std::move(dials)) {}

  std::string_view name() const override { return "stand-in relay"; }
  bool canDial(const Multiaddr& address) const override { return isRelayedAddress(address); }
  bool canListen(const Multiaddr&) const override { return false; }
  Task<Result<RawConnection>> dial(Multiaddr address, CancelSlotPtr cancel) override {
    ++*dials_;
    // /ip4/<relay>/tcp/<port>/p2p/<relay id>/p2p-circuit: here the "relay"
    // is the target itself.
    auto parts = address.components();
    parts.resize(2);
    auto raw = co_await tcp_.dial(Multiaddr::fromComponents(parts), std::move(cancel));
    if (raw) {
      raw->relayed = true;
      raw->remoteAddr = address;
    }
    co_return raw;
  }
  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override {
    return makeError(ErrorKind::kUnsupportedProtocol, "cannot listen on " + address.toString());
  }

 private:
  TcpTransport tcp_;
  std::shared_ptr<std::atomic<int>> dials_;
};

HostConfig withStandInRelay(const std::string& agent, std::shared_ptr<std::atomic<int>> dials) {
  auto config = testConfig(agent);
  config.transports.push_back([dials](const TransportContext& context) -> TransportPtr {
    return std::make_shared<StandInRelay>(context.executor, dials);
  });
  return config;
}

Multiaddr circuitTo(HostFacade& target) {
  return *Multiaddr::parse(listenAddress(target).toString() + "/p2p/" + target.peerId().toBase58() +
                           "/p2p-circuit");
}

TEST(HostRelaySeamTest, RelayedOnlyWhenNoDirectAddressWorks) {
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto a = startHost(withStandInRelay("a", dials));
  auto b = startHost(testConfig("b"));
  auto c = startHost(testConfig("c"));
  ASSERT_TRUE(a && b && c);

  // b: a direct address and a relayed one; the direct one wins, the relay
  // is never dialled.
  auto direct = a->connect(b->peerId(), {circuitTo(*b), listenAddress(*b)});
  ASSERT_TRUE(direct.ok()) << direct.message();
  EXPECT_EQ(dials->load(), 0);
  auto toB = query<std::vector<ConnectionInfo>>(
      *a, [&](Host& host) { return host.connections(b->peerId()); });
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_FALSE(toB[0].relayed);

  // c: the direct address leads nowhere (a closed port), so the relay
  // carries the connection; streams and identify work over it.
  const auto closed = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  auto relayed = a->connect(c->peerId(), {closed, circuitTo(*c)});
  ASSERT_TRUE(relayed.ok()) << relayed.message();
  EXPECT_EQ(dials->load(), 1);
  auto toC = query<std::vector<ConnectionInfo>>(
      *a, [&](Host& host) { return host.connections(c->peerId()); });
  ASSERT_EQ(toC.size(), 1u);
  EXPECT_TRUE(toC[0].relayed);
  EXPECT_TRUE(a->ping(c->peerId()).ok());
  EXPECT_EQ(query<std::string>(
                *a, [&](Host& h) { return h.peerStore().agentVersion(c->peerId()).value_or(""); }),
            "c");
}

}  // namespace
}  // namespace p2p::testing
