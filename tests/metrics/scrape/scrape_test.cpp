// Three real nodes on loopback with their metrics endpoints on, scraped by a
// real Prometheus (Debian's package) every second: every target up, each
// node's peer gauge at 2, the reachability series there, all read through
// Prometheus's HTTP API. A scraped body also passes `promtool check metrics`.
// Without the prometheus package the test is skipped (exit status 77).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <vector>

#include "metrics/raw_http.hpp"
#include "support/eventually.hpp"
#include "support/node_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace mirl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two end-to-end tests share a fixture that starts three node processes afresh for each test and
// works out every node's metrics port from its log. One test reads the first node's endpoint
// directly and hands the scraped text to promtool. The other writes a Prometheus configuration
// from the collected ports, runs the server as a child process and polls its query API until the
// expected values appear. The nodes listen on port 0, so the kernel picks free ports and the log
// is where the tests learn them.
const char* const kMetricsConfig = "[metrics]\nlisten = 127.0.0.1:0\n";

// Exit status 0 from the shell's own lookup means the program was found. The name goes into the
// command text as it stands, so pass plain program names.
bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The port the node's log says its endpoint listens on; 0 if none in time.
std::uint16_t metricsPort(NodeProcess& node) {
  const std::string marker = "Metrics endpoint listens on http://127.0.0.1:";
  if (!node.waitForLog(marker, 60s)) return 0;
  const std::string log = node.log();
  // The marker ends right before the port's digits and std::stoul stops at the first character
  // that is not a digit, so the rest of the log does no harm: "40123\nnext line" gives 40123.
  return static_cast<std::uint16_t>(std::stoul(log.substr(log.find(marker) + marker.size())));
}

// A child process killed by its PID when this ends.
class ChildProcess {
 public:
  // The argument pointers borrow from argv and are gathered before the fork, so the child only has
  // to redirect its output and exec. The trailing null pointer is what ends the list for execvp.
  ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> cargv;
    for (const auto& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The close-on-exec flag drops this descriptor at exec, while the dup2 copies on standard
      // output and error do not inherit the flag and stay open.
      const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process this user may
    // signal, so the guard must stay. The waitpid after the kill reaps the child, leaving no
    // zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same PID a second time.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// The one value of an instant query's vector result ("" when there is none).
std::string queryValue(std::uint16_t prometheusPort, const std::string& encodedQuery) {
  // The query goes into the URL unchanged, so callers percent-encode it: "up%3D%3D1" stands for
  // up==1.
  const std::string body =
      bodyOf(httpGet(prometheusPort, "/api/v1/query?query=" + encodedQuery, 5s));
  // Takes the sample out of a pair of time and quoted value: "value":[1700000000.5,"3"] gives 3.
  // With several series in the result, the first match wins.
  static const std::regex value(R"re("value":\[[0-9.]+,"([^"]*)"\])re");
  std::smatch match;
  if (!std::regex_search(body, match, value)) return "";
  return match[1];
}

class ScrapedNetwork : public ::testing::Test {
 protected:
  // The first node must be up and its address known before the other two can be told to dial it. A
  // failed ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    NodeProcess::Options first;
    first.extraConfig = kMetricsConfig;
    nodes_.push_back(std::make_unique<NodeProcess>(first));
    const std::string address = nodes_[0]->address();
    ASSERT_NE(address, "") << nodes_[0]->out() << nodes_[0]->err();
    for (int i = 0; i < 2; ++i) {
      NodeProcess::Options next;
      next.extraConfig = kMetricsConfig;
      next.extraArgs = {"-d", address};
      nodes_.push_back(std::make_unique<NodeProcess>(next));
    }
    for (auto& node : nodes_) {
      ASSERT_NE(node->address(), "") << node->err();
      ports_.push_back(metricsPort(*node));
      ASSERT_NE(ports_.back(), 0) << node->log();
    }
  }

  // Index 0 is the node the others dial; ports_ is filled in the same order, so ports_[i] belongs
  // to nodes_[i].
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
  std::vector<std::uint16_t> ports_;
};

TEST_F(ScrapedNetwork, ServesStatusAndMetricsThatPromtoolAccepts) {
  const std::string status = httpGet(ports_[0], "/status");
  ASSERT_THAT(status, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(status, HasSubstr("Content-Type: application/json"));
  const std::string json = bodyOf(status);
  EXPECT_THAT(json, HasSubstr("\"peer_id\":\"" + nodes_[0]->peerId() + "\""));
  EXPECT_THAT(json, HasSubstr("\"node_address\":\"" + nodes_[0]->address() + "\""));
  EXPECT_THAT(json, HasSubstr("\"version\":\""));
  EXPECT_THAT(json, HasSubstr("\"uptime_seconds\":"));
  EXPECT_TRUE(
      std::regex_search(json, std::regex(R"re("reachability":"(unknown|public|private)")re")))
      << json;
  EXPECT_TRUE(std::regex_search(json, std::regex(R"re("dht_mode":"(client|server)")re"))) << json;
  EXPECT_TRUE(std::regex_search(json, std::regex(R"re("connected_peers":[0-9]+)re"))) << json;
  EXPECT_TRUE(std::regex_search(json, std::regex(R"re("mesh_peers":[0-9]+)re"))) << json;

  // Wait until the network formed and A announced itself (a second after
  // its start), so the families checked below have their real values.
  const std::regex announced(
      "\nmirl_discovery_messages_total\\{kind=\"announcement\",direction=\"sent\"\\} [1-9]");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string scraped = bodyOf(httpGet(ports_[0], "/metrics"));
        // The newlines on both sides tie the match to one whole line, so a value such as 20 does
        // not pass for 2.
        return scraped.find("\nmirl_connected_peers 2\n") != std::string::npos &&
               std::regex_search(scraped, announced);
      },
      90s, 500ms));
  // All checks from here on use this one scrape, so they judge a single consistent body.
  const std::string metrics = httpGet(ports_[0], "/metrics");
  ASSERT_THAT(metrics, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  const std::string body = bodyOf(metrics);
  for (const char* family : {"mirl_build_info",
                             "mirl_connected_peers",
                             "mirl_autonat_reachability",
                             "mirl_dht_server",
                             "mirl_dht_routing_table_peers",
                             "mirl_dht_lookups_total",
                             "mirl_peer_received_bytes_total",
                             "mirl_peer_sent_bytes_total",
                             "mirl_pubsub_topic_peers",
                             "mirl_pubsub_mesh_peers",
                             "mirl_pubsub_messages_delivered_total",
                             "mirl_pubsub_messages_dropped_total",
                             "process_resident_memory_bytes",
                             "process_open_fds",
                             "process_cpu_seconds_total",
                             "process_start_time_seconds",
                             "mirl_discovery_messages_total",
                             "mirl_server_runs_total",
                             "mirl_explorer_reports_failed_total",
                             "mirl_connections",
                             "mirl_connections_opened_total",
                             "mirl_connections_closed_total",
                             "mirl_dial_failures_total",
                             "mirl_handshake_timeouts_total",
                             "mirl_pending_inbound_handshakes"}) {
    // The space after the name keeps mirl_connections from being satisfied by
    // mirl_connections_opened_total.
    EXPECT_THAT(body, HasSubstr("\n# TYPE " + std::string(family) + " ")) << family;
  }
  // Only the presence of the labelled series is checked; its value may be zero.
  EXPECT_THAT(body, HasSubstr("mirl_pubsub_messages_dropped_total{reason=\"subscription_full\"} "));
  // A node with two peers has carried bytes both ways.
  EXPECT_TRUE(std::regex_search(body, std::regex("\nmirl_peer_received_bytes_total [1-9]")));
  EXPECT_TRUE(std::regex_search(body, std::regex("\nmirl_peer_sent_bytes_total [1-9]")));
  // B and C dialled A over TCP.
  EXPECT_TRUE(std::regex_search(
      body, std::regex("\nmirl_connections\\{direction=\"inbound\",transport=\"tcp\"\\} [1-9]")))
      << body;
  EXPECT_TRUE(std::regex_search(
      body,
      std::regex(
          "\nmirl_connections_opened_total\\{direction=\"inbound\",transport=\"tcp\"\\} [1-9]")))
      << body;
  EXPECT_TRUE(std::regex_search(body, announced)) << body;

  TempFolder folder("mirl-promtool");
  const std::string file = folder.write("metrics.txt", body);
  const auto check = runProgram({"/bin/sh", "-c", "promtool check metrics < " + file},
                                folder.path(), std::nullopt, 30s);
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  // Any remark from promtool fails the test, even one that leaves the exit status at 0.
  EXPECT_EQ(check.out + check.err, "") << body;
}

TEST_F(ScrapedNetwork, PrometheusScrapesEveryNode) {
  TempFolder folder("mirl-prometheus");
  ASSERT_TRUE(folder.ok());
  std::string targets;
  for (const auto port : ports_) {
    targets +=
        std::string(targets.empty() ? "" : ", ") + "'127.0.0.1:" + std::to_string(port) + "'";
  }
  // Prometheus refuses a scrape timeout longer than the interval, so change the two together.
  const std::string config =
      folder.write("prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                   "scrape_configs:\n  - job_name: mirl-p2p-node\n"
                   "    static_configs:\n      - targets: [" +
                       targets + "]\n");
  // The port is chosen before the start because the queries below need to know it.
  const std::uint16_t webPort = closedLoopbackPort();
  // Declared after the folder, so it is destroyed first: the server is dead before the folder
  // holding its data and log goes.
  ChildProcess prometheus(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + (folder / "data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
      folder / "prometheus.log");

  const auto log = [&] {
    std::ifstream in(folder / "prometheus.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The comparison keeps only targets that are up. While there are none, or the server does not
  // answer yet, queryValue gives "" and the polling goes on.
  EXPECT_TRUE(
      eventually([&] { return queryValue(webPort, "count(up%3D%3D1)") == "3"; }, 120s, 500ms))
      << queryValue(webPort, "up") << log();
  // The second and third nodes were given only the first one's address, so a gauge of 2 on all
  // three also shows that those two found each other.
  EXPECT_TRUE(
      eventually([&] { return queryValue(webPort, "count(mirl_connected_peers%3D%3D2)") == "3"; },
                 120s, 500ms))
      << bodyOf(httpGet(webPort, "/api/v1/query?query=mirl_connected_peers"));
  // Asked once without polling, since these series come from the same scrapes as the peer gauge
  // just seen on all three nodes.
  EXPECT_EQ(queryValue(webPort, "count(mirl_autonat_reachability)"), "3");
  EXPECT_EQ(queryValue(webPort, "count(mirl_build_info%3D%3D1)"), "3");
}

}  // namespace
}  // namespace mirl::testing

// The check comes before GoogleTest starts, so a machine lacking either program launches no nodes
// at all.
int main(int argc, char** argv) {
  if (!mirl::testing::onPath("prometheus") || !mirl::testing::onPath("promtool")) {
    std::cout << "skipped: prometheus is not installed (Debian package prometheus; "
                 "scripts/install-deps.sh installs it)\n";
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
