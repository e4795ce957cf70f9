// Service nodes with their own mirl_server and public address, and client
// nodes asking for an app node: each client prints the address of the
// greatest (and on a tie the latest) answer.
#include <gtest/gtest.h>

#include <memory>

#include "client/request_app_response.hpp"
#include "service/chat_network.hpp"
#include "support/node_process.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::NodeProcess;

// The answer of a node depends on the certificate's content, so that the
// clients of all cases can ask the same network at once.
const std::string kServerOne =
    "case \"$(cat \"$2\")\" in greatest) echo 100;; tie) echo 5;; malformed) echo abc;; "
    "*) exit 1;; esac";
const std::string kServerTwo =
    "case \"$(cat \"$2\")\" in greatest) echo 300;; tie) echo 5;; malformed) echo 7;; "
    "*) exit 1;; esac";

// The address of the last response with the winning result that the client
// handled before its timer fired (on a tie the later one wins; a smaller
// answer that comes after does not count).
std::string lastWinningAddress(const std::string& log, const std::string& certificate,
                               const std::string& winningResult) {
  const std::string marker = "Got response app Id " + getSha256FromBytes(certificate) + " : ";
  const auto fired = log.find("Timer is fired.");
  std::string address = "<none>";
  for (auto at = log.find(marker); at != std::string::npos && at < fired;
       at = log.find(marker, at + 1)) {
    const auto begin = at + marker.size();
    const auto arrow = log.find(" -> ", begin);
    const auto end = log.find('\n', arrow);
    if (arrow == std::string::npos || end == std::string::npos) break;
    if (log.substr(arrow + 4, end - arrow - 4) == winningResult) {
      address = log.substr(begin, arrow - begin);
    }
  }
  return address;
}

// `out` without the chat probes of the service nodes, which a client that
// joined early enough may print too.
std::string withoutProbes(const std::string& out) {
  std::string kept;
  std::size_t begin = 0;
  while (begin < out.size()) {
    auto end = out.find('\n', begin);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(begin, end - begin);
    if (line.find(": probe ") == std::string::npos) kept += line;
    begin = end;
  }
  return kept;
}

TEST(AppNodeLookup, ClientsPrintTheBestAnswerOfTheNetwork) {
  // Three service nodes joined to the first; the third has no program.
  const std::vector<std::pair<std::string, std::string>> services = {
      {"127.0.0.11", kServerOne}, {"127.0.0.12", kServerTwo}, {"127.0.0.13", ""}};
  std::vector<testing::ChatNode> nodes;
  for (const auto& [ip, server] : services) {
    NodeProcess::Options options{.publicIP = ip};
    if (!nodes.empty()) options.extraArgs = {"-d", nodes.front().address};
    testing::ChatNode node{std::make_unique<NodeProcess>(options), "", ""};
    if (!server.empty()) node.process->writeServer(server);
    node.address = node.process->address();
    ASSERT_NE(node.address, "");
    node.shortId = shortPeerIdFromBase58(node.address.substr(node.address.rfind('/') + 1));
    nodes.push_back(std::move(node));
  }
  // The topic mesh has formed once every service node hears every other one.
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  const std::string first = nodes.front().address;

  struct Case {
    std::string certificate;
    std::string ip;  // "" : the last handled answer
    bool joined = true;
  };
  const std::vector<Case> cases = {
      {"greatest", "127.0.0.12"}, {"malformed", "127.0.0.12"}, {"tie", ""}, {"failing", ""},
      {"alone", "", false},
  };
  const auto certs = testing::makeTempDir("mirl-e2e-certs");
  std::vector<std::unique_ptr<NodeProcess>> clients;
  int address = 21;
  for (const auto& c : cases) {
    const std::string path = (certs / c.certificate).string();
    std::ofstream(path) << c.certificate;
    std::vector<std::string> args = {"-client", "-appIdPath", path};
    if (c.joined) args.insert(args.end(), {"-d", first});
    clients.push_back(std::make_unique<NodeProcess>(NodeProcess::Options{
        .publicIP = "127.0.0." + std::to_string(address++), .extraArgs = args}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& client = *clients[i];
    SCOPED_TRACE(c.certificate);
    ASSERT_EQ(client.waitExit(60s), 0);
    std::string expected = c.ip;
    if (c.certificate == "tie" || c.certificate == "failing") {
      expected = lastWinningAddress(client.log(), c.certificate, c.certificate == "tie" ? "5" : "");
      EXPECT_NE(expected, "<none>");
    }
    const std::string out = withoutProbes(client.out());
    EXPECT_EQ(out.substr(out.find("Wait for the result")),
              "Wait for the result for 20s\nIP Address is " + expected + "\n");
  }
  EXPECT_NE(clients[2]->log().find(" : 127.0.0.11 -> 5\n"), std::string::npos);
  EXPECT_NE(clients[2]->log().find(" : 127.0.0.12 -> 5\n"), std::string::npos);
  EXPECT_NE(clients[1]->err().find("strconv.ParseUint: parsing \"abc\": invalid syntax\n"),
            std::string::npos);
  EXPECT_NE(clients[0]->log().find(" : 127.0.0.13 -> \n"), std::string::npos);  // no program
  EXPECT_EQ(clients[4]->log().find("Got response"), std::string::npos);

  // Every service node tested each joined client's certificate, in a file it removed.
  for (auto& node : nodes) {
    for (const std::string cert : {"greatest", "malformed", "tie", "failing"}) {
      EXPECT_NE(
          node.process->log().find("Received request node for app id " + getSha256FromBytes(cert)),
          std::string::npos)
          << cert;
    }
  }
  for (auto& client : clients) EXPECT_EQ(client->err().find("Sanitizer"), std::string::npos);
  std::error_code ignored;
  std::filesystem::remove_all(certs, ignored);
}

}  // namespace
}  // namespace mirl
