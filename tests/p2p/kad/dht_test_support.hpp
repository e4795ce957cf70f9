// In-process hosts on 127.0.0.1, each with its own I/O thread and a DHT on
// it, for the DHT service tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "p2p/host/host_test_support.hpp"
#include "p2p/kad/dht.hpp"

namespace p2p::kad::testing {

using namespace std::chrono_literals;
using p2p::testing::eventually;
using p2p::testing::LogCapture;

// Owns one host and the DHT running on it, and lets a test thread use both. The constructor starts
// the host, then the DHT on the host's I/O thread; the destructor stops the DHT there before it
// closes the host. All access to the DHT goes through run, which executes a coroutine on that
// thread and hands back its result; read wraps it for plain functions, and the table and protocol
// queries build on read.
class DhtNode {
 public:
  DhtNode(bool forceServer, LogCapture* log = nullptr, Config config = {}) {
    facade_ = p2p::testing::startHost(p2p::testing::testConfig("kad-test", log));
    if (!facade_) return;
    id_ = facade_->peerId();
    address_ = p2p::testing::listenAddress(*facade_);
    auto made = facade_->run<std::shared_ptr<Dht>>(
        [forceServer, config](std::shared_ptr<Host> host) -> Task<Result<std::shared_ptr<Dht>>> {
          auto dht = Dht::start(host, DhtOptions{config, forceServer});
          // Lets the host ask the DHT for addresses when a connect names only a peer ID.
          if (dht) host->setPeerRouting((*dht)->peerRouting());
          co_return dht;
        },
        20s);
    EXPECT_TRUE(made.ok()) << made.message();
    // On failure dht_ stays null, which the destructor's task checks before calling stop.
    if (made) dht_ = *made;
  }
  ~DhtNode() {
    if (!facade_) return;
    (void)facade_->run<bool>(
        [dht = dht_](std::shared_ptr<Host>) -> Task<Result<bool>> {
          if (dht) dht->stop();
          co_return true;
        },
        20s);
    // Ours goes before the I/O context; tasks still holding it end with the context.
    dht_.reset();
    (void)facade_->close();
  }
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  const PeerId& id() const { return id_; }
  const Multiaddr& address() const { return address_; }
  HostFacade& facade() { return *facade_; }

  // Runs `work` on the I/O thread with the DHT and the host.
  template <typename T>
  Result<T> run(std::function<Task<Result<T>>(Dht&, Host&)> work,
                std::chrono::milliseconds limit = 90s) {
    // The task holds its own reference to the DHT and owns the callable, so neither depends on the
    // caller's copies.
    return facade_->run<T>(
        [dht = dht_, work = std::move(work)](std::shared_ptr<Host> host) -> Task<Result<T>> {
          auto result = co_await work(*dht, *host);
          co_return result;
        },
        limit);
  }
  template <typename T>
  T read(std::function<T(Dht&, Host&)> reader) {
    auto value =
        run<T>([reader](Dht& dht, Host& host) -> Task<Result<T>> { co_return reader(dht, host); });
    EXPECT_TRUE(value.ok()) << value.message();
    // A failed run yields T{}, such as false or 0, which could pass for a real answer; the
    // expectation above makes the test fail anyway.
    return value ? std::move(*value) : T{};
  }

  // Passes the listen address along, so this connect needs no peer routing.
  Status connectTo(DhtNode& other) { return facade_->connect(other.id(), {other.address()}); }
  std::size_t tableSize() {
    return read<std::size_t>([](Dht& dht, Host&) { return dht.routingTable().size(); });
  }
  bool inTable(const PeerId& peer) {
    return read<bool>([peer](Dht& dht, Host&) { return dht.routingTable().contains(peer); });
  }
  bool lists(const std::string& protocol) {
    return read<bool>([protocol](Dht&, Host& host) {
      auto protocols = host.protocols();
      return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
    });
  }
  // Starts a refresh and waits until it has ended.
  bool refreshAndWait(std::chrono::milliseconds limit = 90s) {
    // False means either that the refresh did not start or that it was still running at the limit.
    if (!read<bool>([](Dht& dht, Host&) { return dht.refresh(); })) return false;
    return eventually(
        [this] { return !read<bool>([](Dht& dht, Host&) { return dht.refreshing(); }); }, limit);
  }

 private:
  std::unique_ptr<HostFacade> facade_;
  std::shared_ptr<Dht> dht_;
  PeerId id_;
  Multiaddr address_;
};

}  // namespace p2p::kad::testing
