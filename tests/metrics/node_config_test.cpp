// The node program with [metrics] listen set wrongly: a configuration
// problem, told on standard output, exit status 2, like the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
      {"127.0.0.1:" + takenPort,
       "Fail to listen for metrics on 127.0.0.1:" + takenPort + ": listen tcp 127.0.0.1:" +
           takenPort + ": Address already in use\n"},
      {"127.0.0.1:http",
       "Fail to read config for metrics listen listen address \"127.0.0.1:http\": the port must "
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

}  // namespace
}  // namespace mirl::testing
