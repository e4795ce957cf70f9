// Our AutoNAT client against three AutoNAT v1 servers of the later js-libp2p
// line (@libp2p/autonat over "/plaintext/2.0.0" and yamux; that line has no
// secio), on 127.0.0.1.
//
// What those servers do with a question, read from their source and seen
// here: they leave out every address in a private range, loopback included,
// and no option of theirs changes that, so on 127.0.0.1 each answers
// E_DIAL_REFUSED ("no dialable addresses") and says nothing about us. When
// an address passes that filter, they look for a connection to the asking
// peer first, find the one the question came on, and close it whatever the
// outcome, before the answer is written: the asking side gets no answer at
// all. (Asked about the address that connection came from, they even log it
// as reached without dialling; hence our client asks about the observed IP
// with our listen port, never the observed port.) So these servers can check
// our messages and our handling of a refusal, never turn our reachability
// public or private.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "interop/command_peer.hpp"
#include "p2p/autonat/autonat_client.hpp"
#include "p2p/autonat/autonat_client_host.hpp"
#include "p2p/autonat/autonat_message.hpp"
#include "p2p/host/host_test_support.hpp"
#include "p2p/plaintext/handshake.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using interop::JsPeer;
using interop::NodeScriptOptions;
using testing::ClientHost;

constexpr int kServers = 3;

NodeScriptOptions laterLine() {
  NodeScriptOptions options;
  options.dir = std::string(MIRL_SOURCE_DIR) + "/tests/interop/autonat/js";
  // Node.js 20 lacks Promise.withResolvers, which a dependency calls.
  options.nodeArgs = {"--import", "./polyfill.mjs"};
  return options;
}

JsPeer startServer(const std::string& ip) {
  return interop::startCommandPeer("autonat_server.mjs", {ip}, laterLine());
}

// Our host with plaintext and yamux (what the servers speak) and the client.
std::function<void(HostConfig&)> laterLineHost(std::string ip = "127.0.0.1") {
  return [ip](HostConfig& config) {
    config.security = {plaintext::security()};
    config.muxers = {yamux::muxer()};
    config.listenAddrs = {*Multiaddr::parse("/ip4/" + ip + "/tcp/0")};
  };
}

TEST(AutonatJsInteropTest, ServersAnswerOurQuestionsAndRefuseLoopbackSoTheVerdictStaysUnknown) {
  if (interop::findNode().empty()) GTEST_SKIP() << "node not installed";
  std::vector<JsPeer> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(startServer("127.0.0.1"));
    ASSERT_TRUE(servers.back().process && !servers.back().address.empty());
  }
  ClientHost client({}, laterLineHost());
  ASSERT_TRUE(client.ok());

  for (const auto& server : servers) {
    SCOPED_TRACE(server.id.toBase58());
    auto connected = client.host().connect(server.id, {server.address});
    ASSERT_TRUE(connected.ok()) << connected.message() << "\n" << server.process->transcript();
    // Identify (theirs) told us they serve the protocol: that is what makes
    // the client ask them on its own.
    auto offered = p2p::testing::query<bool>(client.host(), [&](Host& host) {
      return host.peerStore().supports(server.id, std::string(kProtocolId));
    });
    EXPECT_TRUE(offered);
  }

  // A wrong peer ID or an address that does not parse would be E_BAD_REQUEST
  // (200); a refusal (101) means the request was understood and every address
  // we sent was left out as private.
  for (const auto& server : servers) {
    SCOPED_TRACE(server.id.toBase58());
    auto status = client.ask(server.id);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(*status, static_cast<std::int32_t>(ResponseStatus::kDialRefused));
  }

  // Refusals say nothing about us; the servers end their streams cleanly and
  // keep the connections.
  EXPECT_EQ(client.reachability(), Reachability::kUnknown);
  EXPECT_EQ(client.events().count(HostEventKind::kReachabilityChanged), 0u);
  auto peers = client.host().connectedPeers();
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(peers->size(), static_cast<std::size_t>(kServers));
  for (auto& server : servers) server.process->stop();
}

// Sets up the namespace for the second case in the calling (single-threaded)
// process: "" or why it could not.
std::string enterOwnNetwork() {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("unshare: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  std::string error;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) error = "SIOCGIFFLAGS";
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (error.empty() && ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) error = "SIOCSIFFLAGS";
  // A second address on the loopback interface with a /8 mask: the kernel
  // takes the whole 11.0.0.0/8 as local and picks 11.0.0.1 as the source of
  // our connections to the servers' 11.0.0.2 to 11.0.0.4.
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("11.0.0.1");
  std::memcpy(&alias.ifr_addr, &address, sizeof address);
  if (error.empty() && ::ioctl(fd, SIOCSIFADDR, &alias) != 0) error = "SIOCSIFADDR";
  address.sin_addr.s_addr = ::inet_addr("255.0.0.0");
  std::memcpy(&alias.ifr_netmask, &address, sizeof address);
  if (error.empty() && ::ioctl(fd, SIOCSIFNETMASK, &alias) != 0) error = "SIOCSIFNETMASK";
  if (!error.empty()) error += std::string(": ") + std::strerror(errno);
  ::close(fd);
  return error;
}

constexpr int kNoNamespace = 77;

void serversCloseTheConnectionBeforeAnswering() {
  std::vector<JsPeer> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(startServer("11.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(servers.back().process && !servers.back().address.empty());
  }
  ClientHost client({}, laterLineHost("11.0.0.1"));
  ASSERT_TRUE(client.ok());
  for (const auto& server : servers) {
    SCOPED_TRACE(server.id.toBase58());
    auto connected = client.host().connect(server.id, {server.address});
    ASSERT_TRUE(connected.ok()) << connected.message() << "\n" << server.process->transcript();
    // Our address now passes their filter (outside the private ranges, the
    // IP the question comes from, not theirs): they act on it, take the
    // connection the question came on as their dial-back, close it, and
    // the answer is never written.
    auto status = client.ask(server.id);
    EXPECT_FALSE(status.ok()) << "answered " << *status;
    EXPECT_TRUE(p2p::testing::eventually(
        [&] { return p2p::testing::connectionCount(client.host(), server.id) == 0; }));
  }
  EXPECT_EQ(client.reachability(), Reachability::kUnknown);
  for (auto& server : servers) server.process->stop();
}

TEST(AutonatJsInteropTest, PastTheirAddressFilterServersCloseTheConnectionBeforeAnswering) {
  if (interop::findNode().empty()) GTEST_SKIP() << "node not installed";
  // npm needs the real network: install before leaving it.
  const std::string installed = interop::ensureNodeModules(laterLine().dir);
  ASSERT_TRUE(installed.empty()) << installed;
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Alone in this process now (fork keeps one thread), as unshare wants.
    const std::string why = enterOwnNetwork();
    if (!why.empty()) {
      std::printf("no namespace: %s\n", why.c_str());
      std::fflush(stdout);
      ::_exit(kNoNamespace);
    }
    serversCloseTheConnectionBeforeAnswering();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  auto status = interop::detail::waitExit(child, 240s);
  if (!status) interop::detail::killAndReap(child);
  ASSERT_TRUE(status.has_value()) << "the case did not end within 240 s";
  if (*status == kNoNamespace) GTEST_SKIP() << "no user and network namespace on this machine";
  EXPECT_EQ(*status, 0) << "the failures are printed above";
}

}  // namespace
}  // namespace p2p::autonat
