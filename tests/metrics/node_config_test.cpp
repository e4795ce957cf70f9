// The node program with [metrics] listen set wrongly: a configuration
// problem, told on standard output, exit status 2, like the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "raw_http.hpp"
#include "support/eventually.hpp"
#include "support/local_http_server.hpp"
#include "support/node_process.hpp"

namespace mirl::testing {
namespace {

using ::testing::HasSubstr;

TEST(NodeMetricsConfig, AnUnusableAddressStopsStartUp) {
  // A port something else holds: the shared address service's own.
  const std::string takenPort = std::to_string(addressService().port());
  struct Case {
    std::string listen;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + takenPort, "Fail to listen for metrics on 127.0.0.1:" + takenPort +
                                     ": listen tcp 127.0.0.1:" + takenPort +
                                     ": Address already in use\n"},
      {"127.0.0.1:http",
       "Fail to read config for metrics listen address \"127.0.0.1:http\": the port must "
       "be a decimal number from 0 to 65535\n"},
  };
  for (const auto& c : cases) {
    NodeProcess::Options options;
    options.extraConfig = "[metrics]\nlisten = " + c.listen + "\n";
    NodeProcess node(options);
    EXPECT_EQ(node.waitExit(60s), 2) << c.listen;
    EXPECT_THAT(node.out(), HasSubstr(c.message));
    EXPECT_THAT(node.out(), ::testing::Not(HasSubstr("on another console")));
  }
}

// A first peer (-d) at a port where nothing listens: the dial fails, and the
// endpoint (found through the main log) counts it.
TEST(NodeMetrics, CountsADialThatFoundNoOne) {
  NodeProcess other;
  const std::string otherId = other.peerId();
  ASSERT_NE(otherId, "");
  NodeProcess::Options options;
  options.extraConfig = "[metrics]\nlisten = localhost:0\n";
  options.extraArgs = {
      "-d", "/ip4/127.0.0.1/tcp/" + std::to_string(closedLoopbackPort()) + "/p2p/" + otherId};
  NodeProcess node(options);
  ASSERT_NE(node.address(), "") << node.err();
  const std::string marker = "Metrics endpoint listens on http://127.0.0.1:";
  ASSERT_TRUE(node.waitForLog(marker, 60s));
  const std::string log = node.log();
  const auto port =
      static_cast<std::uint16_t>(std::stoul(log.substr(log.find(marker) + marker.size())));
  const std::regex failed(R"re(\nmirl_dial_failures_total\{kind="[a-z_]+"\} [1-9][0-9]*\n)re");
  EXPECT_TRUE(eventually(
      [&] { return std::regex_search(bodyOf(httpGet(port, "/metrics")), failed); }, 60s, 200ms))
      << bodyOf(httpGet(port, "/metrics"));
  EXPECT_THAT(bodyOf(httpGet(port, "/status")), HasSubstr("\"connected_peers\":0,"));
}

}  // namespace
}  // namespace mirl::testing
