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
// all. So these servers can check our messages and our handling of a refusal,
// never turn our reachability public or private.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "interop/command_peer.hpp"
#include "p2p/autonat/autonat_client.hpp"
#include "p2p/autonat/autonat_message.hpp"
#include "p2p/host/host_test_support.hpp"
#include "p2p/plaintext/handshake.hpp"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using interop::JsPeer;
using interop::NodeScriptOptions;
using p2p::testing::EventRecorder;
using p2p::testing::LogCapture;
using p2p::testing::onIo;
using p2p::testing::startHost;
using p2p::testing::testConfig;

constexpr int kServers = 3;

NodeScriptOptions laterLine() {
  NodeScriptOptions options;
  options.dir = std::string(MIRL_SOURCE_DIR) + "/tests/interop/autonat/js";
  // Node.js 20 lacks Promise.withResolvers, which a dependency calls.
  options.nodeArgs = {"--import", "./polyfill.mjs"};
  return options;
}

JsPeer startServer() {
  return interop::startCommandPeer("autonat_server.mjs", {"127.0.0.1"}, laterLine());
}

// Our host with plaintext and yamux (what the servers speak) and the client.
class ClientHost {
 public:
  explicit ClientHost(ClientConfig config) {
    HostConfig hostConfig = testConfig("autonat-interop", &log_, {std::string(kYamuxProtocolId)});
    hostConfig.security = {plaintext::security()};
    facade_ = startHost(std::move(hostConfig));
    if (!facade_) return;
    events_.attach(*facade_);
    auto started = onIo<int>(*facade_, [&](std::shared_ptr<Host> host) -> Task<Result<int>> {
      client_ = Client::start(host, config);
      co_return 0;
    });
    EXPECT_TRUE(started) << started.message();
  }
  ~ClientHost() {
    if (!facade_) return;
    auto stopped = onIo<int>(*facade_, [&](std::shared_ptr<Host>) -> Task<Result<int>> {
      client_->stop();
      client_.reset();
      co_return 0;
    });
    EXPECT_TRUE(stopped) << stopped.message();
  }

  bool ok() const { return facade_ != nullptr && client_ != nullptr; }
  HostFacade& host() { return *facade_; }
  LogCapture& log() { return log_; }
  EventRecorder& events() { return events_; }
  Result<std::int32_t> ask(const PeerId& server) {
    return onIo<std::int32_t>(*facade_,
                              [&](std::shared_ptr<Host>) { return client_->ask(server); });
  }
  Reachability reachability() {
    auto value =
        onIo<Reachability>(*facade_, [](std::shared_ptr<Host> host) -> Task<Result<Reachability>> {
          co_return host->reachability();
        });
    return value ? *value : Reachability::kUnknown;
  }

 private:
  LogCapture log_;
  EventRecorder events_;
  std::unique_ptr<HostFacade> facade_;
  std::shared_ptr<Client> client_;
};

TEST(AutonatJsInteropTest, ServersAnswerOurQuestionsAndRefuseLoopbackSoTheVerdictStaysUnknown) {
  if (interop::findNode().empty()) GTEST_SKIP() << "node not installed";
  std::vector<JsPeer> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(startServer());
    ASSERT_TRUE(servers.back().process && !servers.back().address.empty());
  }
  ClientHost client({});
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

}  // namespace
}  // namespace p2p::autonat
