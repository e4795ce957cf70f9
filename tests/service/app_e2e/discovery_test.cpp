// Three service nodes A, B and C where C knows only B: C's announcement
// makes A and C connect directly; every node reports to the explorer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "support/node_process.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::NodeProcess;

TEST(Discovery, NodesKnownOnlyThroughOthersConnectDirectly) {
  // The explorer's handler uses both of these by reference. They are declared before it and are
  // therefore destroyed after it.
  std::mutex mutex;
  std::vector<std::string> reports;
  LocalHttpServer explorer([&](const std::string& head, int connection) {
    const std::string line =
        head.substr(0, head.find("\r\n")) + " " + testing::readRequestBody(head, connection);
    {
      // The report is stored before the reply goes out. Once a node logs the reply, its report is
      // sure to be in the list.
      std::lock_guard lock(mutex);
      reports.push_back(line);
    }
    testing::sendAll(connection, testing::httpResponse(200, "noted"));
  });
  const std::string explorerUrl = explorer.url("/x/");

  // The nodes start one after another because the address of each is the -d argument of the next.
  NodeProcess a({.publicIP = "127.0.0.11", .explorer = explorerUrl});
  const std::string aAddress = a.address();
  ASSERT_NE(aAddress, "");
  NodeProcess b({.publicIP = "127.0.0.12", .explorer = explorerUrl, .extraArgs = {"-d", aAddress}});
  const std::string bAddress = b.address();
  ASSERT_NE(bAddress, "");
  NodeProcess c({.publicIP = "127.0.0.13", .explorer = explorerUrl, .extraArgs = {"-d", bAddress}});
  const std::string cAddress = c.address();
  ASSERT_NE(cAddress, "");
  // Takes the text between the two markers: for /tcp/4001/p2p/ it skips the 5 characters of /tcp/
  // and keeps 4, giving 4001.
  const std::string cPort = cAddress.substr(cAddress.find("/tcp/") + 5,
                                            cAddress.find("/p2p/") - cAddress.find("/tcp/") - 5);
  const std::string aPort = aAddress.substr(aAddress.find("/tcp/") + 5,
                                            aAddress.find("/p2p/") - aAddress.find("/tcp/") - 5);

  EXPECT_TRUE(a.waitForLog("[DEBUG]: ", 1s));
  EXPECT_TRUE(a.waitForLog(" - A new node " + c.peerId() + " with 127.0.0.13:" + cPort +
                           " joined network.\n"));
  EXPECT_TRUE(c.waitForLog(" - There is a node " + a.peerId() + " with 127.0.0.11:" + aPort +
                           " on the network.\n"));
  // C dialled only B; two peers means A is directly connected too.
  EXPECT_TRUE(c.waitForLog(" - Connected Peer Number is 2\n"));
  // A dialled nobody, so its second peer besides B can only be C.
  EXPECT_TRUE(a.waitForLog(" - Connected Peer Number is 2\n"));
  for (auto* node : {&a, &b, &c}) {
    // This copy is taken once; messages that may come later are awaited on the node itself.
    const std::string log = node->log();
    EXPECT_NE(log.find("[INFO]: "), std::string::npos);
    EXPECT_NE(log.find(" - Sending out discover request\n"), std::string::npos);
    // A and B answer C's announcement; C answers only announcements made
    // after it joined, which depends on how fast it started.
    if (node != &c) {
      EXPECT_TRUE(node->waitForLog(" - Sending out discover response\n"));
    }
    EXPECT_EQ(log.find("Dest string is"), std::string::npos);  // Trace stays out
    EXPECT_EQ(log.find("is not pingable"), std::string::npos);
    const std::string discover = node->discoverLog();
    for (const std::string message : {"Start discover service loop", "Start discover node query",
                                      "Complete discover node query"}) {
      EXPECT_NE(discover.find(" level=debug msg=\"" + message + "\"\n"), std::string::npos)
          << message;
    }
    // This wait also guards the check of the reports below, which does not wait itself.
    EXPECT_TRUE(node->waitForLog(" - Explorer response is noted.\n", 10s));
    EXPECT_EQ(node->err(), "");
  }
  // The nodes are still running and may report again, so the list is read under the lock.
  std::lock_guard lock(mutex);
  for (auto* node : {&a, &b, &c}) {
    const std::string ip = node == &a ? "127.0.0.11" : node == &b ? "127.0.0.12" : "127.0.0.13";
    // A report is the request line, a space and the body, as the handler joined them; the order of
    // the JSON members counts too.
    const std::string expected = "POST /x/node_info/ HTTP/1.1 {\"ip\":\"" + ip +
                                 "\",\"server_cert\":\"" + node->peerId() + "\"}";
    EXPECT_NE(std::find(reports.begin(), reports.end(), expected), reports.end()) << expected;
  }
}

}  // namespace
}  // namespace mirl
