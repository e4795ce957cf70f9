// A real node's metrics endpoint under a crowd, at its shipped limits: 300
// connections that sit idle or stop mid-request, a client sending a byte a
// second, and clients sending without end. A new client still gets /metrics
// with the stack's figures, the node and its peer still chat, every hostile
// client is cut in bounded bytes and time, and the node holds no more of
// the crowd's connections than the endpoint's bound.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "metrics/http_endpoint.hpp"
#include "raw_http.hpp"
#include "service/chat_network.hpp"
#include "support/eventually.hpp"
#include "support/node_process.hpp"

namespace mirl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::uint16_t metricsPort(NodeProcess& node) {
  const std::string marker = "Metrics endpoint listens on http://127.0.0.1:";
  if (!node.waitForLog(marker, 60s)) return 0;
  const std::string log = node.log();
  return static_cast<std::uint16_t>(std::stoul(log.substr(log.find(marker) + marker.size())));
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// One byte a second of a request too long to finish in the test's time,
// until the endpoint closes the connection (or `limit` passes).
struct Trickler {
  explicit Trickler(std::uint16_t port) : connection(port) {}
  void run(std::chrono::milliseconds limit) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < request.size(); ++i) {
      if (std::chrono::steady_clock::now() - start > limit) break;
      if (!connection.send(request.substr(i, 1))) break;
      const auto got = connection.read(1s, false);
      if (got && !got->empty()) answered = true;
      if (connection.closedByPeer()) break;
    }
    cutAfter = std::chrono::steady_clock::now() - start;
    cut = connection.closedByPeer() || !connection.send("x");
  }
  RawConnection connection;
  std::atomic<bool> cut{false};
  std::atomic<bool> answered{false};
  std::chrono::steady_clock::duration cutAfter{};
};

TEST(NodeMetricsCrowd, IdleSlowAndEndlessClientsHoldUpNeitherScrapesNorChat) {
  std::vector<ChatNode> nodes;
  NodeProcess::Options first;
  first.extraConfig = "[metrics]\nlisten = 127.0.0.1:0\n";
  nodes.push_back({std::make_unique<NodeProcess>(first), "", ""});
  nodes[0].address = nodes[0].process->address();
  ASSERT_NE(nodes[0].address, "") << nodes[0].process->err();
  NodeProcess::Options second;
  second.extraArgs = {"-d", nodes[0].address};
  nodes.push_back({std::make_unique<NodeProcess>(second), "", ""});
  nodes[1].address = nodes[1].process->address();
  ASSERT_NE(nodes[1].address, "") << nodes[1].process->err();
  for (auto& node : nodes)
    node.shortId = shortPeerIdFromBase58(node.address.substr(node.address.rfind('/') + 1));
  ASSERT_TRUE(waitUntilAllHearAll(nodes));
  NodeProcess& node = *nodes[0].process;
  const std::uint16_t port = metricsPort(node);
  ASSERT_NE(port, 0) << node.log();
  const std::size_t descriptorsBefore = openDescriptors(node.pid());

  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(crowd.back()->ok()) << i;
    if (i % 3 == 0) crowd.back()->send("GET /met");
  }
  // The newest connection, so the crowd's own arrivals do not displace it:
  // only the time limit for a request can end it.
  Trickler trickler(port);
  std::thread trickling([&] { trickler.run(30s); });

  for (const auto& request : endlessRequests()) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = streamUntilCut(port, request.chunk, 64 * 1024 * 1024, 10s);
    EXPECT_TRUE(outcome.closedByPeer) << request.name << ": sent " << outcome.bytesSent;
    EXPECT_LT(outcome.bytesSent, 1024u * 1024u) << request.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << request.name;
  }

  // A scraper gets the stack's own figures at once.
  const auto start = std::chrono::steady_clock::now();
  const std::string scraped = httpGet(port, "/metrics", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_THAT(scraped, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(bodyOf(scraped), HasSubstr("\nmirl_stack_readable 1\n"));
  EXPECT_THAT(bodyOf(scraped), HasSubstr("\nmirl_connected_peers 1\n"));
  EXPECT_THAT(bodyOf(httpGet(port, "/status", 5s)), HasSubstr("\"connected_peers\":1,"));

  // Chat both ways while the crowd is still connected.
  nodes[0].process->write("said under the crowd\n");
  EXPECT_TRUE(nodes[1].process->waitForOutput(nodes[0].shortId + ": said under the crowd\n", 15s));
  nodes[1].process->write("heard under the crowd\n");
  EXPECT_TRUE(nodes[0].process->waitForOutput(nodes[1].shortId + ": heard under the crowd\n", 15s));

  // The node keeps at most the endpoint's bound of them open (and a few of
  // its own, such as a peer's second connection).
  EXPECT_LE(openDescriptors(node.pid()),
            descriptorsBefore + metrics::EndpointLimits{}.maxConnections + 8);

  trickling.join();
  EXPECT_TRUE(trickler.cut);
  EXPECT_FALSE(trickler.answered);
  // Cut by the 10 s limit for sending one request, not by the test's 30 s.
  EXPECT_LT(trickler.cutAfter, 15s);
  EXPECT_EQ(node.err(), "");
}

}  // namespace
}  // namespace mirl::testing
