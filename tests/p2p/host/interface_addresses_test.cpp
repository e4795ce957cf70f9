// Listen addresses as the host advertises them.
#include "p2p/host/interface_addresses.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p {
namespace {

TEST(InterfaceAddressesTest, ExpandsUnspecifiedListenAddresses) {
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
