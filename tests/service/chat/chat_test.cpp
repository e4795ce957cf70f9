// Chat and nicknames between real node processes, and how a node ends.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "service/chat_network.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using ::testing::HasSubstr;
using testing::NodeProcess;
using ::testing::Not;

// Nodes 1 and 2 both dial node 0 and are not told of each other. The chat part comes first because
// the end of the test stops the nodes one by one, each in a different way.
TEST(Chat, ThreeNodesChatNameThemselvesAndEnd) {
  auto nodes = testing::startChatNetwork({-1, 0, 0});
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  auto& a = *nodes[0].process;
  auto& b = *nodes[1].process;
  auto& c = *nodes[2].process;
  const std::string shortA = nodes[0].shortId;
  const std::string shortB = nodes[1].shortId;
  const std::string shortC = nodes[2].shortId;
  // The expected lines mostly begin with a line feed, which ties the match to the start of a
  // printed line. Without it, "Alice: after" would also match inside a longer line.
  const auto both = [](NodeProcess& x, NodeProcess& y, const std::string& line) {
    EXPECT_TRUE(x.waitForOutput(line, 15s)) << line << "\n" << x.out();
    EXPECT_TRUE(y.waitForOutput(line, 15s)) << line << "\n" << y.out();
  };

  a.write("hello\n");
  both(b, c, "\n" + shortA + ": hello\n");
  // The blanks around the name are cut off, so "  Alice \t" becomes "Alice". Unlike a chat line, a
  // change of name is also printed by the node that made it.
  a.write("/name  Alice \t\n");
  EXPECT_TRUE(a.waitForOutput("\n" + shortA + " -> Alice\n", 15s));
  both(b, c, "\n" + shortA + " -> Alice\n");
  a.write("after\n");
  both(b, c, "\nAlice: after\n");
  a.write("/name Alicia\n");
  both(b, c, "\nAlice -> Alicia\n");

  b.write("\n");  // an empty chat line
  both(a, c, "\n" + shortB + ": \n");
  // One write carries two lines. Both lose their carriage return, and "/name" without a space
  // after it is ordinary chat. The expected text spans both lines, so it checks their order as
  // well.
  c.write("crlf line\r\n/name\r\n");
  both(a, b, "\n" + shortC + ": crlf line\n" + shortC + ": /name\n");
  // With an empty nickname the next line is shown with nothing before its colon; the short id does
  // not come back.
  b.write("/name \nnameless\n");  // the empty nickname
  both(a, c, "\n" + shortB + " -> \n");
  both(a, c, "\n: nameless\n");

  // 65,535 bytes is the longest line the console takes; the line that later ends this node is one
  // byte longer.
  const std::string longest(65535, 'L');
  a.write(longest + "\n");
  both(b, c, "\nAlicia: " + longest + "\n");

  // Nobody sees its own lines.
  EXPECT_THAT(a.out(), Not(HasSubstr(": hello\n")));
  // This checks the empty line that b sent itself, which an echo would show as a colon, a blank
  // and a line feed.
  EXPECT_THAT(b.out(), Not(HasSubstr(": \n")));
  EXPECT_THAT(c.out(), Not(HasSubstr(": crlf line")));
  // Every line arrived once.
  EXPECT_EQ(countOf(c.out(), ": hello\n"), 1u);
  EXPECT_EQ(countOf(b.out(), ": " + longest + "\n"), 1u);

  // A line of 65,536 bytes ends the console and with it the node, status 0.
  a.write(std::string(65536, 'X') + "\nnot read\n");
  EXPECT_EQ(a.waitExit(20s), 0);
  // SIGINT ends a node at once, status 0, with the line in its log.
  c.interrupt();
  EXPECT_EQ(c.waitExit(20s), 0);
  EXPECT_THAT(c.log(), HasSubstr("[INFO]: "));
  EXPECT_THAT(c.log(), HasSubstr(" - Catch user exit signal.\n"));
  // The end of input ends a node, status 0, without that line.
  b.closeStdin();
  EXPECT_EQ(b.waitExit(20s), 0);
  EXPECT_THAT(b.log(), Not(HasSubstr("Catch user exit signal.")));
  // No part of the over-long line may have been sent on, not even a first piece of it.
  EXPECT_THAT(b.out() + c.out(), Not(HasSubstr("XXXX")));
  EXPECT_EQ(a.err() + b.err() + c.err(), "");
}

// The last line ends in a carriage return and then the input is over. The return is dropped all
// the same, and the line must get out before the node exits.
TEST(Chat, LastLineWithoutLineFeedIsStillSent) {
  auto nodes = testing::startChatNetwork({-1, 0});
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  auto& a = *nodes[0].process;
  auto& b = *nodes[1].process;
  a.write("tail without line feed\r");
  a.closeStdin();
  EXPECT_TRUE(b.waitForOutput(nodes[0].shortId + ": tail without line feed\n", 15s)) << b.out();
  EXPECT_EQ(a.waitExit(20s), 0);
}

TEST(NodeStart, AddressLineOnStdoutThenInTheLog) {
  NodeProcess node;
  const std::string address = node.address();
  ASSERT_THAT(address, ::testing::MatchesRegex(
                           "/ip4/127.0.0.1/tcp/[1-9][0-9]*/p2p/12D3Koo[1-9A-HJ-NP-Za-km-z]{45}"));
  node.closeStdin();  // input already over: the node ends at once
  EXPECT_EQ(node.waitExit(20s), 0);
  const std::string log = node.log();
  const std::string line = "Run './mirl-p2p-node -d " + address + "' on another console.\n";
  EXPECT_THAT(node.out(), ::testing::EndsWith(line));
  EXPECT_THAT(log, HasSubstr("[INFO]: "));
  // Both texts are looked up by position, so the log must show the address before the mode line.
  const auto addressAt = log.find(line);
  const auto modeAt = log.find("Enter service mode\n");
  ASSERT_NE(addressAt, std::string::npos) << log;
  ASSERT_NE(modeAt, std::string::npos) << log;
  EXPECT_LT(addressAt, modeAt);
}

TEST(NodeStart, MalformedTargetIsLoggedAndTheNodeRunsOn) {
  struct Case {
    std::string dest;
    std::string line;
  };
  // The rows fail one stage later each time: text that is no address, an address without a peer
  // id, and a complete address that cannot be reached.
  const Case cases[] = {
      {"garbage", "Invalid multi address garbage"},
      {"/ip4/127.0.0.1/tcp/1", "Invalid address info /ip4/127.0.0.1/tcp/1"},
      {"/ip4/127.0.0.1/tcp/1/p2p/12D3KooWD9JxjjCGuUxtMX5Aa6mT1oT7sAcbbfEPBx5voUerC1gG",
       "Invalid address "
       "/ip4/127.0.0.1/tcp/1/p2p/12D3KooWD9JxjjCGuUxtMX5Aa6mT1oT7sAcbbfEPBx5voUerC1gG"
       " is not pingable"},
  };
  for (const auto& c : cases) {
    NodeProcess node({.extraArgs = {"-d", c.dest}});
    // Input is closed only after the address line is out, so the node is known to have started
    // despite its bad target.
    ASSERT_TRUE(node.waitForOutput("on another console.\n", 30s)) << node.err();
    node.closeStdin();
    EXPECT_EQ(node.waitExit(20s), 0) << c.dest;
    const std::string log = node.log();
    EXPECT_THAT(log, HasSubstr(" - " + c.line + "[")) << log;  // no line feed of its own
    EXPECT_THAT(log, HasSubstr("Enter service mode\n")) << log;
  }
}

// A port taken by another listener on every IPv4 interface.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    // The kernel's choice is read back here in network byte order. The socket stays open until the
    // destructor, which keeps the port occupied.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(NodeStart, UnusablePortAbortsWithoutAddressLine) {
  TakenPort taken;
  // One port is in use, one is just above the highest possible 65535 and one is negative; all
  // three must end in status 2.
  const std::string ports[] = {std::to_string(taken.port()), "65536", "-1"};
  for (const auto& port : ports) {
    NodeProcess node({.sourcePort = port, .extraArgs = {}});
    EXPECT_EQ(node.waitExit(20s), 2) << port;
    EXPECT_THAT(node.out(), Not(HasSubstr("Run './mirl-p2p-node"))) << port;
    EXPECT_FALSE(node.err().empty()) << port;
    EXPECT_THAT(node.log(), Not(HasSubstr("Run './mirl-p2p-node"))) << port;
  }
}

}  // namespace
}  // namespace mirl
