// The AutoNAT client against a small server of our own on 127.0.0.1: it asks
// a server that identify shows offers the protocol, sends our addresses, and
// turns dial-backs that work into "public" and failed ones into "private".
#include "p2p/autonat/autonat_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "p2p/autonat/autonat_client_host.hpp"
#include "p2p/autonat/autonat_message.hpp"
#include "p2p/host/host_test_support.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p_autonat.pb.h"

namespace p2p::autonat {
namespace {

using namespace std::chrono_literals;
using p2p::testing::onIo;
using p2p::testing::startHost;
using p2p::testing::testConfig;
using testing::ClientHost;

// Serves "/libp2p/autonat/1.0.0": dials the asking peer back from a second
// host of its own (a new connection, as real servers make) on the first
// address of the request, with its port replaced when `closedPort` is set.
class TestServer {
 public:
  explicit TestServer(std::uint16_t closedPort = 0) : closedPort_(closedPort) {
    server_ = startHost(testConfig("autonat-server"));
    dialer_ = startHost(testConfig("autonat-dialer"));
    auto* dialer = dialer_.get();
    auto* requests = &requests_;
    const auto closed = closedPort_;
    auto installed = onIo<int>(*server_, [=](std::shared_ptr<Host> host) -> Task<Result<int>> {
      host->setStreamHandler(std::string(kProtocolId), [=](ProtocolStream ps) -> Task<void> {
        co_await serve(ps.stream, dialer->host(), requests, closed);
      });
      co_return 0;
    });
    EXPECT_TRUE(installed) << installed.message();
  }

  HostFacade& host() { return *server_; }
  int requests() const { return requests_.load(); }

 private:
  static Task<void> serve(StreamPtr stream, std::shared_ptr<Host> dialer,
                          std::atomic<int>* requests, std::uint16_t closedPort) {
    BufferedReader reader(*stream, 4096);
    auto body = co_await readDelimited(reader, kMaxMessageBytes);
    autonat_pb::Message request;
    if (!body || !*body ||
        !request.ParseFromArray((*body)->data(), static_cast<int>((*body)->size())) ||
        request.type() != 0 || request.dial().peer().addrs_size() == 0) {
      stream->reset();
      co_return;
    }
    ++*requests;
    auto peer = PeerId::fromBytes(asBytes(request.dial().peer().id()));
    auto address = Multiaddr::fromBytes(asBytes(request.dial().peer().addrs(0)));
    std::int32_t status = static_cast<std::int32_t>(ResponseStatus::kBadRequest);
    if (peer && address) {
      Multiaddr target = *address;
      if (closedPort != 0) {
        target = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(closedPort));
      }
      // The dialer runs on another I/O thread: hand the dial over and wait.
      auto done = std::make_shared<std::promise<bool>>();
      auto answer = done->get_future();
      boost::asio::co_spawn(
          dialer->executor(),
          [dialer, peerId = *peer, target, done]() -> Task<void> {
            std::vector<Multiaddr> addresses{target};
            Status connected = co_await dialer->connect(peerId, std::move(addresses));
            done->set_value(connected.ok());
          },
          boost::asio::detached);
      // Waiting here blocks this server's own I/O thread, which the test can
      // afford: the dialer's thread does the work.
      const bool ok = answer.wait_for(15s) == std::future_status::ready && answer.get();
      status = static_cast<std::int32_t>(ok ? ResponseStatus::kOk : ResponseStatus::kDialError);
    }
    DialResponse reply{status, "test server", std::nullopt};
    const Bytes response = encodeDialResponse(reply);
    Status written = co_await writeDelimited(*stream, response, kMaxMessageBytes);
    if (written) {
      Status closed = co_await stream->closeWrite();
      (void)closed;
    }
  }

  std::uint16_t closedPort_;
  std::unique_ptr<HostFacade> server_;
  std::unique_ptr<HostFacade> dialer_;
  std::atomic<int> requests_{0};
};

Status connectTo(HostFacade& from, HostFacade& to) {
  return from.connect(to.peerId(), {p2p::testing::listenAddress(to)});
}

TEST(AutonatClientTest, DialBackThatWorksMakesUsPublic) {
  TestServer server;
  ClientHost client({.reachability = {.threshold = 1}});
  ASSERT_TRUE(connectTo(client.host(), server.host()));
  EXPECT_TRUE(
      mirl::testing::eventually([&] { return client.reachability() == Reachability::kPublic; }));
  // A notice: the node lets it through to its operator's log.
  EXPECT_TRUE(client.log().contains(LogLevel::kNotice, "autonat: reachability is now public"));
  EXPECT_EQ(server.requests(), 1);
}

TEST(AutonatClientTest, DialBackThatFailsMakesUsPrivate) {
  // A port that was bound and is closed again: nothing listens there.
  std::uint16_t closedPort = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedPort = acceptor.local_endpoint().port();
  }
  TestServer server(closedPort);
  ClientHost client({.reachability = {.threshold = 1}});
  ASSERT_TRUE(connectTo(client.host(), server.host()));
  EXPECT_TRUE(
      mirl::testing::eventually([&] { return client.reachability() == Reachability::kPrivate; }));
}

TEST(AutonatClientTest, OneServerIsNotEnoughWithTheUsualThreshold) {
  TestServer server;
  ClientHost client({});
  ASSERT_TRUE(connectTo(client.host(), server.host()));
  // Asked directly, so that each answer is surely recorded when checked.
  for (int i = 0; i < 3; ++i) {
    auto status = client.ask(server.host().peerId());
    ASSERT_TRUE(status) << status.message();
    EXPECT_EQ(*status, static_cast<std::int32_t>(ResponseStatus::kOk));
  }
  EXPECT_EQ(client.reachability(), Reachability::kUnknown);
}

TEST(AutonatAddressesTest, ObservedAddressesAreAskedAboutWithOurListenPorts) {
  auto parse = [](const std::string& text) { return *Multiaddr::parse(text); };
  const std::vector<Multiaddr> listening = {parse("/ip4/0.0.0.0/tcp/4001"),
                                            parse("/ip4/127.0.0.1/tcp/4003/ws"),
                                            parse("/ip6/::/tcp/4002")};
  struct Case {
    const char* observed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/ip4/203.0.113.7/tcp/51234", {"/ip4/203.0.113.7/tcp/4001"}},
      {"/ip4/203.0.113.7/tcp/51234/ws", {"/ip4/203.0.113.7/tcp/4003/ws"}},
      {"/ip6/2001:db8::1/tcp/51234", {"/ip6/2001:db8::1/tcp/4002"}},
      {"/ip4/203.0.113.7/udp/51234/quic", {}},
      {"/dns4/example.com/tcp/51234", {}},
      {"/ip4/203.0.113.7/tcp/51234/wss", {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.observed);
    std::vector<std::string> got;
    for (const auto& address : withListenPorts(parse(test.observed), listening))
      got.push_back(address.toString());
    EXPECT_EQ(got, test.expected);
  }
}

}  // namespace
}  // namespace p2p::autonat
