// The listen address from the configured port and the search for the port
// the host really listens on.
#include "network/host_assembly.hpp"

#include <gtest/gtest.h>

#include "support/main_log_capture.hpp"

namespace mirl {
namespace {

// The port is a 64-bit number, so values outside the TCP range reach the function whole: cut to 16
// bits, 65536 would turn into 0 and pass as a valid port. The rows sit on both sides of each
// bound.
TEST(SourceMultiAddr, OnlyTcpPortsMakeAListenAddress) {
  struct Case {
    std::int64_t port;
    const char* expected;  // nullptr: an error
  };
  const Case cases[] = {{0, "/ip4/0.0.0.0/tcp/0"},
                        {4001, "/ip4/0.0.0.0/tcp/4001"},
                        {65535, "/ip4/0.0.0.0/tcp/65535"},
                        {65536, nullptr},
                        {-1, nullptr},
                        {INT64_MIN, nullptr}};
  // A row with an expected text asserts success before it reads the address, because the value may
  // be dereferenced only when the result is ok.
  for (const auto& c : cases) {
    auto address = sourceMultiAddr(c.port);
    if (c.expected == nullptr) {
      EXPECT_FALSE(address.ok()) << c.port;
    } else {
      ASSERT_TRUE(address.ok()) << c.port;
      EXPECT_EQ(address->toString(), c.expected);
    }
  }
}

TEST(FindActualPort, FirstAddressWithATcpComponentGivesThePort) {
  // Each parse result is dereferenced without a check, so this helper takes only texts that are
  // valid multiaddrs.
  const auto parse = [](std::vector<std::string> texts) {
    std::vector<p2p::Multiaddr> addresses;
    for (const auto& text : texts) addresses.push_back(*p2p::Multiaddr::parse(text));
    return addresses;
  };
  // The relay address has no tcp part and is passed over; 4001 then wins over the later 9, since
  // the search stops at the first match.
  EXPECT_EQ(findActualPort(parse({"/p2p-circuit", "/ip4/0.0.0.0/tcp/4001", "/ip4/1.2.3.4/tcp/9"})),
            "4001");
  // A udp port does not count, while an IPv6 address counts like an IPv4 one, so the answer is 7
  // and not 5.
  EXPECT_EQ(findActualPort(parse({"/ip4/1.2.3.4/udp/5", "/ip6/::/tcp/7"})), "7");
  EXPECT_EQ(findActualPort(parse({"/p2p-circuit", "/ip4/1.2.3.4/udp/5"})), std::nullopt);
  EXPECT_EQ(findActualPort({}), std::nullopt);
}

TEST(NodeHostConfig, ListensOnTheConfiguredPortWithOurAgentVersion) {
  auto key = p2p::PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  auto config = nodeHostConfig(*key, 4242);
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config->listenAddrs.size(), 2u);
  EXPECT_EQ(config->listenAddrs[0].toString(), "/ip4/0.0.0.0/tcp/4242");
  EXPECT_EQ(config->listenAddrs[1].toString(), "/p2p-circuit");
  EXPECT_EQ(config->agentVersion, "mirl-p2p-node/0.2.0");
  std::vector<std::string> muxers;
  for (const auto& muxer : config->muxers) muxers.push_back(muxer.protocolId);
  EXPECT_EQ(muxers, (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
  EXPECT_EQ(config->transports.size(), 3u);  // TCP, WebSocket, circuit relay
  EXPECT_FALSE(nodeHostConfig(*key, 70000).ok());
}

// Why the stack dropped a peer, and whether the node is reachable, show in
// the main log, one debug line per stack error, warning or notice; its
// chatty info and debug lines stay out.
TEST(StackLogHook, ErrorsWarningsAndNoticesBecomeDebugLinesOfTheMainLog) {
  testing::MainLogCapture capture;
  auto key = p2p::PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  auto config = nodeHostConfig(*key, 0);
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(config->log);
  config->log(p2p::LogLevel::kError, "inbound connection from /ip4/1.2.3.4/tcp/5 failed: x");
  config->log(p2p::LogLevel::kWarning, "accepting again");
  config->log(p2p::LogLevel::kInfo, "listening on /ip4/0.0.0.0/tcp/1");
  config->log(p2p::LogLevel::kNotice, "autonat: reachability is now public");
  config->log(p2p::LogLevel::kDebug, "inbound connection 1 with Qm");
  config->log(p2p::LogLevel::kNotice, "kad: server mode");
  config->log(p2p::LogLevel::kTrace, "frame");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "[DEBUG] p2p error: inbound connection from /ip4/1.2.3.4/tcp/5 failed: x\n",
                "[DEBUG] p2p warning: accepting again\n",
                "[DEBUG] p2p notice: autonat: reachability is now public\n",
                "[DEBUG] p2p notice: kad: server mode\n"}));
}

}  // namespace
}  // namespace mirl
