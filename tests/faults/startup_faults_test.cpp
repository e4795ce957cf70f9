// Faults of the services around the node (the address service, the
// explorer) and interrupts in each phase of start-up. Phases are reached by
// holding a request in a real local HTTP server, not by timing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "faults/fault_support.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using ::testing::HasSubstr;
using testing::LocalHttpServer;
using testing::NodeProcess;
using ::testing::Not;

// Where a handler finds the server it runs in: set once the server exists,
// read on the server's thread.
using ServerSlot = std::atomic<LocalHttpServer*>;

// Handlers of a misbehaving web service.
void stall(ServerSlot& server) {
  if (LocalHttpServer* running = server.load()) running->holdUntilStopped();
}
void answerEndlessly(int connection) {
  if (!testing::sendAll(connection, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
  const std::string chunk(65536, 'z');
  const auto deadline = testing::Clock::now() + 30s;
  while (testing::Clock::now() < deadline && testing::sendAll(connection, chunk)) {
  }
}

struct ServiceFault {
  std::string name;
  std::function<void(ServerSlot&, int)> handler;
};

const std::vector<ServiceFault>& serviceFaults() {
  static const std::vector<ServiceFault> faults = {
      {"accepts and never answers", [](ServerSlot& s, int) { stall(s); }},
      {"answers with no HTTP at all",
       [](ServerSlot&, int c) { testing::sendAll(c, "garbage\r\n\r\n"); }},
      {"answers with an endless body", [](ServerSlot&, int c) { answerEndlessly(c); }},
      {"closes without a word", [](ServerSlot&, int) {}},
  };
  return faults;
}

// One node process for each fault, each pointed at its own misbehaving
// service through `options(url of that service)`; all run at once.
struct FaultyServiceRun {
  std::unique_ptr<ServerSlot> self;
  std::unique_ptr<LocalHttpServer> server;
  std::unique_ptr<NodeProcess> node;
};

std::vector<FaultyServiceRun> startNodeForEachServiceFault(
    const std::string& path,
    const std::function<NodeProcess::Options(const std::string&)>& options) {
  std::vector<FaultyServiceRun> runs;
  for (const auto& fault : serviceFaults()) {
    FaultyServiceRun run;
    run.self = std::make_unique<ServerSlot>(nullptr);
    ServerSlot* self = run.self.get();
    run.server = std::make_unique<LocalHttpServer>(
        [self, handler = fault.handler](const std::string&, int c) { handler(*self, c); });
    *self = run.server.get();
    run.node = std::make_unique<NodeProcess>(options(run.server->url(path)));
    runs.push_back(std::move(run));
  }
  return runs;
}

TEST(AddressServiceFaults, StalledOrBrokenServiceEndsStartUpWithItsReasonAndNoKey) {
  const std::map<std::string, std::string> reasons = {
      {"accepts and never answers", "Operation too slow"},
      {"answers with no HTTP at all", "HTTP/0.9"},
      {"answers with an endless body", "response body exceeds 65536 bytes"},
      {"closes without a word", "Empty reply from server"},
  };
  auto runs = startNodeForEachServiceFault("/?format=text", [](const std::string& url) {
    return NodeProcess::Options{.addressUrl = url};
  });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& fault = serviceFaults()[i];
    SCOPED_TRACE(fault.name);
    auto& node = *runs[i].node;
    // The stall is cut after 10 s of silence; the rest fail at once.
    EXPECT_EQ(node.waitExit(30s), 2);
    EXPECT_THAT(node.err(), HasSubstr("public address lookup of " +
                                      runs[i].server->url("/?format=text") + " failed: "));
    EXPECT_THAT(node.err(), HasSubstr(reasons.at(fault.name)));
    EXPECT_THAT(node.log(), Not(HasSubstr("Current IP is")));
    EXPECT_TRUE(fs::is_empty(node.dir() / "keys"));
  }
}

TEST(AddressServiceFaults, AnswerThatIsNoAddressIsTakenAsItIs) {
  LocalHttpServer service([](const std::string&, int c) {
    testing::sendAll(c, testing::httpResponse(503, "<html>busy</html>"));
  });
  NodeProcess node({.addressUrl = service.url("/")});
  EXPECT_TRUE(node.waitForOutput("Run './mirl-p2p-node -d /ip4/<html>busy</html>/tcp/"));
  node.closeStdin();
  EXPECT_EQ(node.waitExit(20s), 0);
  EXPECT_THAT(node.log(), HasSubstr("Current IP is <html>busy</html>\n"));
}

TEST(ExplorerFaults, StalledOrBrokenExplorerCostsOneErrorLineAndTheNodeGoesOn) {
  const std::map<std::string, std::string> lines = {
      {"accepts and never answers", "Fail to send request for explorer.\n"},
      {"answers with no HTTP at all", "Fail to send request for explorer.\n"},
      {"answers with an endless body", "Fail to parse response for explorer.\n"},
      {"closes without a word", "Fail to send request for explorer.\n"},
  };
  auto runs = startNodeForEachServiceFault(
      "/", [](const std::string& url) { return NodeProcess::Options{.explorer = url}; });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& fault = serviceFaults()[i];
    SCOPED_TRACE(fault.name);
    auto& node = *runs[i].node;
    // The report's 5 s limit bounds every case.
    EXPECT_TRUE(node.waitForLog("[ERROR]: ", 20s));
    EXPECT_TRUE(node.waitForLog("Complete sending explorer request\n", 20s));
    EXPECT_THAT(node.log(), HasSubstr(" - " + lines.at(fault.name)));
    EXPECT_EQ(testing::countOf(node.log(), " for explorer.\n"), 1u) << node.log();
    // The node runs on: its console still works and ends it normally.
    node.write("/discover\n");
    EXPECT_TRUE(node.waitForLog("Sending out discover request\n", 20s));
    node.closeStdin();
    EXPECT_EQ(node.waitExit(20s), 0);
    EXPECT_EQ(node.err(), "");
  }
}

// SIGINT ends the node at once in every phase. Before service mode has
// taken the signal over it has its default effect (the process ends by the
// signal); from then on the node closes its host, logs the line and exits 0.
TEST(Interrupt, EveryPhaseOfStartUpEndsAtOnce) {
  ServerSlot stalledAddressSelf{nullptr};
  LocalHttpServer stalledAddress([&](const std::string&, int) { stall(stalledAddressSelf); });
  stalledAddressSelf = &stalledAddress;
  ServerSlot stalledExplorerSelf{nullptr};
  LocalHttpServer stalledExplorer([&](const std::string&, int) { stall(stalledExplorerSelf); });
  stalledExplorerSelf = &stalledExplorer;
  testing::SilentTcpListener silentPeer;
  const std::string silentTarget = "/ip4/127.0.0.1/tcp/" + std::to_string(silentPeer.port()) +
                                   "/p2p/12D3KooWD9JxjjCGuUxtMX5Aa6mT1oT7sAcbbfEPBx5voUerC1gG";

  NodeProcess inLookup({.addressUrl = stalledAddress.url("/")});
  NodeProcess inFirstConnect({.extraArgs = {"-d", silentTarget}});
  NodeProcess inServiceMode({.explorer = stalledExplorer.url("/")});

  // In the address lookup, before the key exists.
  ASSERT_TRUE(eventually([&] { return !stalledAddress.requests().empty(); }, 20s));
  inLookup.interrupt();
  EXPECT_EQ(inLookup.waitExit(5s), 128 + SIGINT);
  EXPECT_TRUE(fs::is_empty(inLookup.dir() / "keys"));
  EXPECT_EQ(inLookup.out(), "Config file location is node.ini\n");

  // Host up, address printed, dialling the first peer, which never answers.
  ASSERT_TRUE(silentPeer.waitForConnection(20s));
  inFirstConnect.interrupt();
  EXPECT_EQ(inFirstConnect.waitExit(5s), 128 + SIGINT);
  EXPECT_THAT(inFirstConnect.out(), HasSubstr("Run './mirl-p2p-node -d "));
  EXPECT_THAT(inFirstConnect.log(), Not(HasSubstr("Enter service mode")));
  EXPECT_FALSE(fs::is_empty(inFirstConnect.dir() / "keys"));

  // Service mode: console up, discovery announcing, the explorer report held.
  ASSERT_TRUE(eventually([&] { return !stalledExplorer.requests().empty(); }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        return inServiceMode.discoverLog().find("Complete discover node query") !=
               std::string::npos;
      },
      20s));
  inServiceMode.interrupt();
  EXPECT_EQ(inServiceMode.waitExit(10s), 0);
  const std::string log = inServiceMode.log();
  EXPECT_THAT(log, HasSubstr("[INFO]: "));
  EXPECT_THAT(log, HasSubstr(" - Catch user exit signal.\n"));
  EXPECT_THAT(log, Not(HasSubstr("service halting")));

  for (auto* node : {&inLookup, &inFirstConnect, &inServiceMode}) {
    EXPECT_THAT(node->err(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(node->err(), Not(HasSubstr("runtime error")));
  }
}

}  // namespace
}  // namespace mirl
