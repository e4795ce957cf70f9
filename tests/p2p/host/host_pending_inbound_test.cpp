// Inbound connections that never finish their handshake: however many are
// held, a peer that handshakes promptly still gets in, and silent sockets are
// dropped by the bound and the first-bytes limit.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>

#include "p2p/host/host_test_support.hpp"

namespace p2p::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Plain TCP sockets of the attacker's side, opened from the test thread.
class SilentSockets {
 public:
  explicit SilentSockets(const Multiaddr& target) {
    auto text = target.toString();  // /ip4/127.0.0.1/tcp/<port>
    port_ = static_cast<unsigned short>(std::stoi(text.substr(text.rfind('/') + 1)));
  }

  // Opens `count` connections that send nothing.
  void open(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto socket = std::make_unique<tcp::socket>(io_);
      boost::system::error_code ec;
      socket->connect({asio::ip::address_v4::loopback(), port_}, ec);
      ASSERT_FALSE(ec) << ec.message();
      socket->non_blocking(true);
      sockets_.push_back(std::move(socket));
    }
  }
  tcp::socket& last() { return *sockets_.back(); }

  // Sockets the node has closed (end of stream or reset seen).
  std::size_t closedByNode() {
    std::size_t closed = 0;
    for (auto& socket : sockets_) closed += isClosed(*socket) ? 1 : 0;
    return closed;
  }
  std::size_t size() const { return sockets_.size(); }

  static bool isClosed(tcp::socket& socket) {
    std::array<char, 256> buffer{};
    while (true) {
      boost::system::error_code ec;
      const auto got = socket.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) return false;
      if (ec) return true;  // end of stream or reset
      if (got == 0) return true;
    }
  }

 private:
  asio::io_context io_;
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

HostConfig patientListener(LogCapture* log) {
  auto config = testConfig("listener/1.0", log);
  // Only displacement may free a slot while the test runs.
  config.timeouts.upgrade = 120s;
  config.timeouts.inboundFirstBytes = 120s;
  return config;
}

TEST(HostPendingInbound, HundredsOfSilentConnectionsNeverLockOutNewPeers) {
  LogCapture log;
  auto config = patientListener(&log);
  const std::size_t bound = config.maxPendingInbound;
  auto listener = startHost(std::move(config));
  ASSERT_TRUE(listener);
  SilentSockets silent(listenAddress(*listener));

  silent.open(300);
  // Every silent socket beyond the bound is dropped, none is left pending
  // beyond it.
  ASSERT_TRUE(eventually([&] { return silent.closedByNode() == silent.size() - bound; }, 20s))
      << silent.closedByNode() << " of " << silent.size() << " closed";
  EXPECT_TRUE(log.contains(LogLevel::kError, "dropped to make room for a newer handshake"));

  // Each honest peer arrives while fresh silent sockets fill every slot.
  std::vector<std::unique_ptr<HostFacade>> honest;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    silent.open(bound);
    auto peer = startHost(testConfig("honest/1.0"));
    ASSERT_TRUE(peer);
    auto connected = peer->connect(listener->peerId(), {listenAddress(*listener)});
    ASSERT_TRUE(connected.ok()) << connected.message();
    EXPECT_TRUE(peer->ping(listener->peerId()).ok());
    honest.push_back(std::move(peer));
  }
  // Peers that got in earlier stay in.
  for (auto& peer : honest) {
    EXPECT_TRUE(listener->ping(peer->peerId()).ok());
  }
  EXPECT_TRUE(eventually([&] { return silent.closedByNode() >= silent.size() - bound; }));
}

TEST(HostPendingInbound, HandshakeThatHasSpokenOutlastsSilentOnes) {
  auto listener = startHost(patientListener(nullptr));
  ASSERT_TRUE(listener);
  const Multiaddr address = listenAddress(*listener);

  // A dialler that has said its first multistream line, then stalls.
  SilentSockets speaking(address);
  speaking.open(1);
  const std::string header = "\x13/multistream/1.0.0\n";
  boost::system::error_code ec;
  speaking.last().non_blocking(false);
  asio::write(speaking.last(), asio::buffer(header), ec);
  ASSERT_FALSE(ec) << ec.message();
  speaking.last().non_blocking(true);
  // The node answers with its own header once it has read ours.
  std::array<char, 64> answer{};
  ASSERT_TRUE(eventually([&] {
    boost::system::error_code readError;
    return speaking.last().read_some(asio::buffer(answer), readError) > 0;
  }));

  SilentSockets silent(address);
  silent.open(400);
  const std::size_t bound = HostConfig{}.maxPendingInbound;
  ASSERT_TRUE(eventually([&] { return silent.closedByNode() == silent.size() - (bound - 1); }, 20s))
      << silent.closedByNode() << " of " << silent.size() << " closed";
  EXPECT_FALSE(SilentSockets::isClosed(speaking.last()));
}

TEST(HostPendingInbound, CrowdOfHonestDiallersAllGetInPastTheBound) {
  // As when every node of a network dials a newcomer after its announcement:
  // far more handshakes at once than the bound, each of them honest. The
  // listener waits for room rather than dropping handshakes that are under
  // way, so none of the diallers fails.
  LogCapture log;
  auto config = testConfig("listener/1.0", &log);
  config.maxPendingInbound = 3;
  auto listener = startHost(std::move(config));
  ASSERT_TRUE(listener);
  const Multiaddr address = listenAddress(*listener);
  constexpr std::size_t kCrowd = 24;
  std::vector<std::unique_ptr<HostFacade>> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    auto peer = startHost(testConfig("crowd/1.0"));
    ASSERT_TRUE(peer);
    crowd.push_back(std::move(peer));
  }
  std::vector<std::future<Status>> dials;
  for (auto& peer : crowd) {
    dials.push_back(std::async(std::launch::async, [&peer, &listener, address] {
      return peer->connect(listener->peerId(), {address});
    }));
  }
  for (auto& dial : dials) {
    auto status = dial.get();
    EXPECT_TRUE(status.ok()) << status.message();
  }
  EXPECT_FALSE(log.contains(LogLevel::kError, "dropped to make room"));
  ASSERT_TRUE(listener->connectedPeers().ok());
  EXPECT_EQ(listener->connectedPeers()->size(), kCrowd);
}

TEST(HostPendingInbound, SilentConnectionIsDroppedAfterFirstBytesLimit) {
  LogCapture log;
  auto config = testConfig("listener/1.0", &log);
  config.timeouts.inboundFirstBytes = 200ms;
  auto listener = startHost(std::move(config));
  ASSERT_TRUE(listener);
  SilentSockets silent(listenAddress(*listener));
  silent.open(3);
  ASSERT_TRUE(eventually([&] { return silent.closedByNode() == 3; }, 5s));
  EXPECT_TRUE(eventually(
      [&] { return log.contains(LogLevel::kError, "failed: sent nothing within 200 ms"); }));

  // A peer that speaks at once is not affected by the short limit.
  auto peer = startHost(testConfig("honest/1.0"));
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->connect(listener->peerId(), {listenAddress(*listener)}).ok());
}

}  // namespace
}  // namespace p2p::testing
