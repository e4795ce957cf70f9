// A host of ours running the AutoNAT client, for tests that put questions to
// AutoNAT servers (our test server, or real ones of other stacks). The client
// is started and stopped on the host's I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "p2p/autonat/autonat_client.hpp"
#include "p2p/host/host_test_support.hpp"

namespace p2p::autonat::testing {

class ClientHost {
 public:
  // `adjust` changes the test host's settings (security, muxers, addresses)
  // before it starts.
  explicit ClientHost(ClientConfig config, const std::function<void(HostConfig&)>& adjust = {}) {
    HostConfig hostConfig = p2p::testing::testConfig("autonat-client", &log_);
    if (adjust) adjust(hostConfig);
    facade_ = p2p::testing::startHost(std::move(hostConfig));
    if (!facade_) return;
    events_.attach(*facade_);
    auto started =
        p2p::testing::onIo<int>(*facade_, [&](std::shared_ptr<Host> host) -> Task<Result<int>> {
          client_ = Client::start(host, config);
          co_return 0;
        });
    EXPECT_TRUE(started) << started.message();
  }
  ~ClientHost() {
    if (!facade_) return;
    auto stopped =
        p2p::testing::onIo<int>(*facade_, [&](std::shared_ptr<Host>) -> Task<Result<int>> {
          client_->stop();
          client_.reset();
          co_return 0;
        });
    EXPECT_TRUE(stopped) << stopped.message();
  }

  bool ok() const { return facade_ != nullptr && client_ != nullptr; }
  HostFacade& host() { return *facade_; }
  p2p::testing::LogCapture& log() { return log_; }
  p2p::testing::EventRecorder& events() { return events_; }
  Result<std::int32_t> ask(const PeerId& server) {
    return p2p::testing::onIo<std::int32_t>(
        *facade_, [&](std::shared_ptr<Host>) { return client_->ask(server); });
  }
  Reachability reachability() {
    auto value = p2p::testing::onIo<Reachability>(
        *facade_, [](std::shared_ptr<Host> host) -> Task<Result<Reachability>> {
          co_return host->reachability();
        });
    return value ? *value : Reachability::kUnknown;
  }

 private:
  p2p::testing::LogCapture log_;
  p2p::testing::EventRecorder events_;
  std::unique_ptr<HostFacade> facade_;
  std::shared_ptr<Client> client_;
};

}  // namespace p2p::autonat::testing
