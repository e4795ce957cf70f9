// Our DHT against real js-libp2p 0.29.4 peers with libp2p-kad-dht 0.20.5
// (tests/interop/js/kad_peer.js): our host reaches a js peer it knows only
// by ID, two DHT hops away in a js network; a js peer finds our host by ID
// through a js DHT peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "interop/command_peer.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/kad/dht.hpp"
#include "support/eventually.hpp"

namespace p2p::interop {
namespace {

using namespace std::chrono_literals;

// js peers fill their tables and answer lookups at their own pace.
bool eventually(const std::function<bool()>& condition) {
  return mirl::testing::eventually(condition, 30s, 100ms);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class KadJsInteropTest : public ::testing::Test {
 protected:
  void startOurs(bool forceServer) {
    HostConfig config = defaultHostConfig();
    config.identity = *PrivateKey::generateEd25519();
    config.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    config.agentVersion = "mirl-interop/0.1.0";
    config.log = [this](LogLevel level, std::string text) {
      std::lock_guard lock(logMutex_);
      log_ += std::to_string(static_cast<int>(level)) + " " + text + "\n";
    };
    auto started = HostFacade::start(std::move(config));
    ASSERT_TRUE(started.ok()) << started.message();
    host_ = std::move(*started);
    auto made = host_->run<std::shared_ptr<kad::Dht>>(
        [forceServer](std::shared_ptr<Host> host) -> Task<Result<std::shared_ptr<kad::Dht>>> {
          auto dht = kad::Dht::start(host, kad::DhtOptions{{}, forceServer});
          if (dht) host->setPeerRouting((*dht)->peerRouting());
          co_return dht;
        },
        20s);
    ASSERT_TRUE(made.ok()) << made.message();
    dht_ = *made;
    auto addresses = host_->listenAddresses();
    ASSERT_TRUE(addresses.ok() && !addresses->empty());
    address_ = addresses->front();
  }

  void TearDown() override {
    for (auto& peer : js_) peer.process.reset();
    if (!host_) return;
    (void)host_->run<bool>(
        [dht = dht_](std::shared_ptr<Host>) -> Task<Result<bool>> {
          if (dht) dht->stop();
          co_return true;
        },
        20s);
    dht_.reset();
    (void)host_->close();
  }

  JsPeer& startJs() { return js_.emplace_back(startCommandPeer("kad_peer.js", {})); }

  // The js peer's routing table holds `peer`.
  bool inJsTable(JsPeer& js, const PeerId& peer) {
    return contains(js.ask("table", "TABLE"), peer.toBase58());
  }

  template <typename T>
  T read(std::function<T(kad::Dht&, Host&)> reader) {
    auto value = host_->run<T>(
        [dht = dht_, reader](std::shared_ptr<Host> host) -> Task<Result<T>> {
          co_return reader(*dht, *host);
        },
        20s);
    EXPECT_TRUE(value.ok()) << value.message();
    return value ? std::move(*value) : T{};
  }

  std::string log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  std::unique_ptr<HostFacade> host_;
  std::shared_ptr<kad::Dht> dht_;
  Multiaddr address_;
  std::vector<JsPeer> js_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(KadJsInteropTest, OurHostReachesAJsPeerKnownOnlyByIdTwoHopsAway) {
  startOurs(false);  // automatic: a client, as the node starts
  js_.reserve(3);
  JsPeer& first = startJs();
  JsPeer& second = startJs();
  JsPeer& target = startJs();
  ASSERT_FALSE(HasFailure());
  // first - second - target: only second knows target.
  first.ask("dial " + second.target(), "DIALED");
  target.ask("dial " + second.target(), "DIALED");
  ASSERT_TRUE(
      eventually([&] { return inJsTable(second, target.id) && inJsTable(first, second.id); }));
  ASSERT_FALSE(inJsTable(first, target.id));

  ASSERT_TRUE(host_->connect(first.id, {first.address}).ok());
  ASSERT_TRUE(eventually([&] {
    return read<bool>([&](kad::Dht& dht, Host&) { return dht.routingTable().contains(first.id); });
  })) << log();
  EXPECT_FALSE(read<bool>([](kad::Dht& dht, Host&) { return dht.isServer(); }));

  // Known only by its ID: the host looks it up (first, then second) and dials.
  auto connected = host_->connect(target.id, {});
  ASSERT_TRUE(connected.ok()) << connected.message() << "\n" << log();
  auto rtt = host_->ping(target.id);
  EXPECT_TRUE(rtt.ok()) << rtt.message();
}

TEST_F(KadJsInteropTest, AJsPeerFindsOurHostThroughAJsDhtPeer) {
  startOurs(true);  // a server, so that js peers keep us in their tables
  js_.reserve(2);
  JsPeer& middle = startJs();
  JsPeer& seeker = startJs();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host_->connect(middle.id, {middle.address}).ok());
  seeker.ask("dial " + middle.target(), "DIALED");
  // The seeker knows only the middle peer, which knows us.
  ASSERT_TRUE(eventually([&] {
    return inJsTable(middle, host_->peerId()) && inJsTable(seeker, middle.id);
  })) << log();
  ASSERT_FALSE(inJsTable(seeker, host_->peerId()));

  const std::string found = seeker.ask("findpeer " + host_->peerId().toBase58(), "FOUND", 60s);
  EXPECT_TRUE(contains(found, host_->peerId().toBase58())) << found;
  EXPECT_TRUE(contains(found, address_.toString())) << found;
  // It came to us by itself (the ping after the lookup).
  EXPECT_TRUE(eventually([&] {
    return read<bool>([&](kad::Dht&, Host& host) {
      auto peers = host.connectedPeers();
      return std::find(peers.begin(), peers.end(), seeker.id) != peers.end();
    });
  }));
}

}  // namespace
}  // namespace p2p::interop
