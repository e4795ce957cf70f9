// Which addresses the transport dials, and how.
#include "p2p/host/transport.hpp"

#include <gtest/gtest.h>

#include "p2p/host/interface_addresses.hpp"

namespace p2p {
namespace {

// When `dialable` is false the fields after it are mere fillers, since the test moves on to the
// next row before comparing them.
struct TargetCase {
  const char* address;
  bool dialable;
  DialTarget::Kind kind;
  const char* host;
  bool lookup;
  DialTarget::Family family;
  std::uint16_t port;
};

TEST(TransportTest, ParsesDialTargets) {
  using K = DialTarget::Kind;
  using F = DialTarget::Family;
  // Numeric hosts need no lookup and leave the family open, while dns4 and dns6 restrict the
  // lookup to one family and plain dns does not. The refused rows are well-formed addresses:
  // secure WebSocket, port 0, UDP, an IP without a transport, and relay circuits. The last row has
  // a usable TCP part in front, yet the circuit at its end still rules it out.
  const std::vector<TargetCase> cases{
      {"/ip4/127.0.0.1/tcp/4001", true, K::kTcp, "127.0.0.1", false, F::kAny, 4001},
      {"/ip6/::1/tcp/4001", true, K::kTcp, "::1", false, F::kAny, 4001},
      {"/dns4/example.org/tcp/80", true, K::kTcp, "example.org", true, F::kIpv4, 80},
      {"/dns6/example.org/tcp/80", true, K::kTcp, "example.org", true, F::kIpv6, 80},
      {"/dns/example.org/tcp/80", true, K::kTcp, "example.org", true, F::kAny, 80},
      {"/ip4/127.0.0.1/tcp/4002/ws", true, K::kWebSocket, "127.0.0.1", false, F::kAny, 4002},
      {"/dns4/example.org/tcp/443/wss", false, K::kTcp, "", false, F::kAny, 0},
      {"/ip4/127.0.0.1/tcp/0", false, K::kTcp, "", false, F::kAny, 0},
      {"/ip4/127.0.0.1/udp/4001", false, K::kTcp, "", false, F::kAny, 0},
      {"/ip4/127.0.0.1", false, K::kTcp, "", false, F::kAny, 0},
      {"/p2p-circuit", false, K::kTcp, "", false, F::kAny, 0},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
       false, K::kTcp, "", false, F::kAny, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = Multiaddr::parse(c.address);
    ASSERT_TRUE(address.ok()) << address.message();
    auto target = parseDialTarget(*address);
    // A mismatch ends the whole test, so rows after the first wrong one are not tried.
    ASSERT_EQ(target.ok(), c.dialable) << target.message();
    if (!target) continue;
    EXPECT_EQ(target->kind, c.kind);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->needsLookup, c.lookup);
    EXPECT_EQ(target->family, c.family);
    EXPECT_EQ(target->port, c.port);
  }
}

TEST(TransportTest, SplitsAPeerIdOffTheEnd) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  // Only the trailing /p2p part is cut off; what remains is the part that can be dialled.
  auto [transport, peer] = splitPeerId(*Multiaddr::parse("/ip4/1.2.3.4/tcp/5/p2p/" + id));
  EXPECT_EQ(transport.toString(), "/ip4/1.2.3.4/tcp/5");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->toBase58(), id);
  // Without a peer ID the address comes back unchanged and the second value is empty, which is no
  // error.
  auto [only, none] = splitPeerId(*Multiaddr::parse("/ip4/1.2.3.4/tcp/5"));
  EXPECT_EQ(only.toString(), "/ip4/1.2.3.4/tcp/5");
  EXPECT_FALSE(none.has_value());
  // An address that is nothing but a peer ID leaves an empty transport address, so callers must be
  // ready for a known peer with nowhere to dial.
  auto [empty, bare] = splitPeerId(*Multiaddr::parse("/p2p/" + id));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(bare.has_value());
}

TEST(TransportTest, ExpandsUnspecifiedListenAddresses) {
  auto expanded = expandUnspecified(
      {*Multiaddr::parse("/ip4/0.0.0.0/tcp/4001"), *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")});
  // Loopback is among the interfaces, and appears once.
  EXPECT_EQ(
      std::count(expanded.begin(), expanded.end(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")),
      1);
  for (const auto& address : expanded) {
    EXPECT_NE(address.valueForProtocol(proto::kIp4), "0.0.0.0");
    EXPECT_EQ(address.valueForProtocol(proto::kTcp), "4001");
  }
}

}  // namespace
}  // namespace p2p
