/*
 * Connects the HTTP endpoint to the running node: each request for metrics or status takes a fresh
 * NodeSnapshot and renders it as Prometheus text or JSON. Counters and process figures are read on
 * the endpoint's thread, while the stack's part comes through readStack. The endpoint runs for the
 * rest of the process, so pubsub, which is captured by reference, has to live that long too.
 */
#include "metrics/node_endpoint.hpp"

#include <chrono>

#include "metrics/exposition.hpp"
#include "metrics/http_endpoint.hpp"
#include "metrics/node_snapshot.hpp"
#include "network/peer_text.hpp"
#include "network/pubsub.hpp"
#include "p2p/net/traffic_counters.hpp"
#include "startup/abort.hpp"
#include "startup/console_write.hpp"
#include "startup/globals.hpp"
#include "startup/logger.hpp"

namespace mirl {

void startMetricsEndpoint(const ListenEndpoint& where, p2p::HostFacade& host,
                          p2p::pubsub::PubsubFacade& pubsub,
                          const std::shared_ptr<p2p::kad::Dht>& dht) {
  using namespace metrics;
  const std::string peerId = peerIdBase58(host.peerId());
  const auto started = std::chrono::system_clock::now();
  // Taken here, on the main thread, and used only inside the visits to the
  // I/O thread.
  const std::weak_ptr<p2p::Host> onHost = host.host();
  const std::weak_ptr<p2p::kad::Dht> onDht = dht;

  auto snapshot = [&pubsub, onHost, onDht, peerId, started] {
    NodeSnapshot node;
    node.version = MIRL_VERSION;
    node.peerId = peerId;
    node.nodeAddress = getNodeString(publicIP, portStr(), peerId);
    node.service = readServiceTotals();
    node.peerBytesReceived = p2p::trafficCounters().received.load(std::memory_order_relaxed);
    node.peerBytesSent = p2p::trafficCounters().sent.load(std::memory_order_relaxed);
    node.process = readProcessStats();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The start of the process is preferred, with the start of this endpoint as the fallback.
    const double since = node.process.startTimeSeconds.value_or(
        std::chrono::duration<double>(started.time_since_epoch()).count());
    // The wall clock can be set back: with now at 1000 and since at 1005 the uptime is 0, not -5.
    node.uptimeSeconds = now > since ? now - since : 0;
    // On failure node.stack stays empty and the remaining figures are still served.
    if (auto stack = readStack(pubsub, onHost, onDht, std::string(kTopicName))) {
      node.stack = std::move(*stack);
    }
    return node;
  };
  // Metrics are answered with 200 even without the stack, since mirl_stack_readable then reports
  // 0.
  auto handler = [snapshot](Route route) {
    const NodeSnapshot node = snapshot();
    if (route == Route::kMetrics) {
      return HttpAnswer{200, std::string(kExpositionContentType), renderMetrics(node)};
    }
    // Without the stack's answer the document would lack its core fields.
    return HttpAnswer{node.stack ? 200u : 503u, "application/json", renderStatus(node)};
  };

  auto endpoint = HttpEndpoint::start(where, handler);
  if (!endpoint) {
    writeStdout("Fail to listen for metrics on " + where.text() + ": " + endpoint.message() + "\n");
    // The code below dereferences endpoint, so it relies on this call not returning.
    abortStartup(endpoint.message());
  }
  const std::uint16_t port = (*endpoint)->port();
  // Never destroyed, like the host: it serves until the process ends.
  endpoint->release();
  logger.info("Metrics endpoint listens on http://" + where.host + ":" + std::to_string(port) +
              "/metrics\n");
}

}  // namespace mirl
