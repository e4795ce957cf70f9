// connectToTarget between real hosts on 127.0.0.1: its three Error lines and
// a real connection.
#include "network/connect.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "network/network_fixture.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

bool isConnected(p2p::HostFacade& host, const p2p::PeerId& peer) {
  auto peers = host.connectedPeers();
  return peers.ok() && std::find(peers->begin(), peers->end(), peer) != peers->end();
}

// A loopback port that takes TCP connections and then never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The node's own lines: what the stack reports about its connections (the
// "p2p ..." lines, e.g. a raced dial the other side gave up) is not what
// these tests are about.
std::vector<std::string> ownLines(const testing::MainLogCapture& log) {
  std::vector<std::string> own;
  for (auto& line : log.lines()) {
    if (line.find(" - p2p ") == std::string::npos) own.push_back(std::move(line));
  }
  return own;
}

class ConnectToTarget : public ::testing::Test {
 protected:
  testing::MainLogCapture log_{LogLevel::debug, &formatMainLogLine};
  testing::TestNode a_ = testing::TestNode::start();
  testing::TestNode b_ = testing::TestNode::start();
};

TEST_F(ConnectToTarget, EachKindOfBadTargetGivesItsOneErrorLine) {
  const std::string b = b_.host->peerId().toBase58();
  const std::string self = a_.host->peerId().toBase58();
  // A valid ID that nobody here has: no address is known for it.
  const std::string stranger = testing::TestNode::start().host->peerId().toBase58();
  struct Case {
    std::string dest;
    std::string line;
  };
  const Case cases[] = {
      {"", "Invalid multi address "},
      {"/ip4/127.0.0.1/tcp/4001/p2p/notbase58!",
       "Invalid multi address /ip4/127.0.0.1/tcp/4001/p2p/notbase58!"},
      {"ip4/127.0.0.1", "Invalid multi address ip4/127.0.0.1"},
      {"/ip4/127.0.0.1/tcp/4001", "Invalid address info /ip4/127.0.0.1/tcp/4001"},
      {"/p2p/" + b + "/tcp/1", "Invalid address info /p2p/" + b + "/tcp/1"},
      {"/ip4/127.0.0.1/tcp/1/p2p/" + b,
       "Invalid address /ip4/127.0.0.1/tcp/1/p2p/" + b + " is not pingable"},
      {"/p2p/" + stranger, "Invalid address /p2p/" + stranger + " is not pingable"},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + self,
       "Invalid address /ip4/127.0.0.1/tcp/4001/p2p/" + self + " is not pingable"},
  };
  for (const auto& c : cases) {
    const auto before = ownLines(log_).size();
    connectToTarget({}, *a_.host, c.dest);
    const auto lines = ownLines(log_);
    // A failed connect tells its reason at debug first; the error line ends
    // the attempt.
    const bool dialled = c.line.ends_with("is not pingable");
    ASSERT_EQ(lines.size(), before + (dialled ? 2 : 1)) << c.dest;
    if (dialled) {
      EXPECT_THAT(lines[before],
                  ::testing::HasSubstr("[DEBUG]: "))
          << c.dest;
      EXPECT_THAT(lines[before], ::testing::HasSubstr(" - connect to " + c.dest + " failed: "));
    }
    // These messages carry no line feed of their own.
    EXPECT_THAT(lines.back(), ::testing::StartsWith("[ERROR]: ")) << c.dest;
    EXPECT_THAT(lines.back(), ::testing::EndsWith(" - " + c.line)) << c.dest;
  }
  EXPECT_FALSE(isConnected(*a_.host, b_.host->peerId()));
}

TEST_F(ConnectToTarget, ConnectsQuietlyAlsoWithIpfsNameAndKnownAddressOnly) {
  const std::string address = b_.loopbackAddress();
  connectToTarget({}, *a_.host, address);
  EXPECT_TRUE(isConnected(*a_.host, b_.host->peerId()));
  // Already connected: "/p2p/<id>" alone and the old "/ipfs/" name both work.
  connectToTarget({}, *a_.host, "/p2p/" + b_.host->peerId().toBase58());
  auto ipfs = address;
  ipfs.replace(ipfs.find("/p2p/"), 5, "/ipfs/");
  connectToTarget({}, *a_.host, ipfs);
  EXPECT_THAT(ownLines(log_), ElementsAre());

  // The other way round over the old name, on a fresh pair.
  auto c = testing::TestNode::start();
  auto toC = c.loopbackAddress();
  toC.replace(toC.find("/p2p/"), 5, "/ipfs/");
  connectToTarget({}, *b_.host, toC);
  EXPECT_TRUE(isConnected(*b_.host, c.host->peerId()));
  EXPECT_THAT(ownLines(log_), ElementsAre());
  c.close();
}

TEST_F(ConnectToTarget, CancellingTheContextCutsTheAttemptShort) {
  SilentListener silent;  // the handshake would wait for its own time limit
  std::stop_source context;
  const std::string dest = "/ip4/127.0.0.1/tcp/" + std::to_string(silent.port()) + "/p2p/" +
                           b_.host->peerId().toBase58();
  auto attempt =
      std::async(std::launch::async, [&] { connectToTarget(context.get_token(), *a_.host, dest); });
  EXPECT_EQ(attempt.wait_for(500ms), std::future_status::timeout);
  context.request_stop();
  ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(log_.contains("Invalid address " + dest + " is not pingable"));
}

TEST(ConnectToTargetThroughDht, ReachesAPeerKnownOnlyByIdOrEndsNotPingable) {
  testing::MainLogCapture log{LogLevel::debug, &formatMainLogLine};
  auto a = testing::TestNode::start(true);
  auto b = testing::TestNode::start(true);
  auto c = testing::TestNode::start(true);
  // b serves the DHT (as once AutoNAT finds it public); a and c know b.
  b.setReachability(p2p::Reachability::kPublic);
  connectToTarget({}, *a.host, b.loopbackAddress());
  connectToTarget({}, *c.host, b.loopbackAddress());
  ASSERT_THAT(ownLines(log), ElementsAre());
  // c is only a client, in no table; a asks b, which knows c's addresses.
  connectToTarget({}, *a.host, "/p2p/" + c.host->peerId().toBase58());
  EXPECT_TRUE(isConnected(*a.host, c.host->peerId()));
  EXPECT_THAT(ownLines(log), ElementsAre());

  auto stranger = testing::TestNode::start();
  const std::string unknown = "/p2p/" + stranger.host->peerId().toBase58();
  stranger.close();
  const auto started = std::chrono::steady_clock::now();
  connectToTarget({}, *a.host, unknown);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 65s);
  EXPECT_TRUE(log.contains("Invalid address " + unknown + " is not pingable"));
  a.close();
  b.close();
  c.close();
}

}  // namespace
}  // namespace mirl
