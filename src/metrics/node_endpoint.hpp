// The operator's endpoint of a running node ([metrics] listen): GET /metrics
// (Prometheus) and GET /status (JSON), served on a thread of its own.
#pragma once

#include <memory>

#include "p2p/host/host_facade.hpp"
#include "p2p/kad/dht.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "startup/listen_endpoint.hpp"

namespace mirl {

// Binds `where` and serves until the process ends; logs the bound address
// at Info. A port that cannot be bound is a configuration problem: its
// message goes to standard output and start-up aborts (status 2).
void startMetricsEndpoint(const ListenEndpoint& where, p2p::HostFacade& host,
                          p2p::pubsub::PubsubFacade& pubsub,
                          const std::shared_ptr<p2p::kad::Dht>& dht);

}  // namespace mirl
