// Service nodes with their own mirl_server and public address, and client
// nodes asking for an app node: each client prints the address of the
// greatest (and on a tie the latest) answer.
#include <gtest/gtest.h>

#include <memory>

#include "client/request_app_response.hpp"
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

TEST(AppNodeLookup, ClientsPrintTheBestAnswerOfTheNetwork) {
  auto one = std::make_unique<NodeProcess>(NodeProcess::Options{.publicIP = "127.0.0.11"});
  one->writeServer(kServerOne);
  const std::string first = one->address();
  ASSERT_NE(first, "");
  NodeProcess two({.publicIP = "127.0.0.12", .extraArgs = {"-d", first}});
  two.writeServer(kServerTwo);
  NodeProcess three({.publicIP = "127.0.0.13", .extraArgs = {"-d", first}});  // no program
  ASSERT_NE(two.address(), "");
  ASSERT_NE(three.address(), "");
  std::this_thread::sleep_for(2s);  // let the topic mesh form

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
    const std::string out = client.out();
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
  for (auto* node : {one.get(), &two, &three}) {
    for (const std::string cert : {"greatest", "malformed", "tie", "failing"}) {
      EXPECT_NE(node->log().find("Received request node for app id " + getSha256FromBytes(cert)),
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
