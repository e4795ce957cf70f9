/*
 * Collects the node's figures and turns them into text. readStack gathers the peer-to-peer stack's
 * state in one visit to its I/O thread, and readServiceTotals copies the process-wide counters.
 * renderMetrics and renderStatus work on a finished NodeSnapshot and touch no live state, so they
 * need no locks and can run on another thread. Parts that could not be read are optional in the
 * snapshot and are left out of the output, so that a missing figure is not mistaken for a zero.
 */
#include "metrics/node_snapshot.hpp"

#include <tuple>

#include "metrics/exposition.hpp"
#include "p2p/autonat/reachability_tracker.hpp"
#include "service/explorer_json.hpp"
#include "service/service_counters.hpp"

namespace mirl::metrics {

namespace {

// Indexed with the numbers that p2p::directionIndex returns, so the order of the names has to
// follow it.
constexpr const char* kDirectionNames[p2p::kConnectionDirections] = {"inbound", "outbound"};
// Indexed by p2p::transportIndex. If kConnectionTransports grows, a name has to be added here,
// because an entry without one would be a null pointer.
constexpr const char* kTransportNames[p2p::kConnectionTransports] = {"tcp", "ws", "relay"};

// "unsupported protocol" as unsupported_protocol: label values stay one word.
std::string kindLabel(std::size_t kind) {
  std::string name(p2p::errorKindName(static_cast<p2p::ErrorKind>(kind)));
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

// One sample per direction and transport.
void byConnectionKind(Exposition& out, std::string_view name,
                      const auto(&values)[p2p::kConnectionDirections][p2p::kConnectionTransports]) {
  // Combinations that count zero are written as well, so the set of series stays the same from
  // scrape to scrape and a series exists before its first event.
  for (std::size_t direction = 0; direction < p2p::kConnectionDirections; ++direction) {
    for (std::size_t transport = 0; transport < p2p::kConnectionTransports; ++transport) {
      // The cast selects the whole-number overload of sample. Any other integer type would convert
      // equally well to std::uint64_t and to double, and the call would not compile.
      out.sample(
          name, static_cast<std::uint64_t>(values[direction][transport]),
          {{"direction", kDirectionNames[direction]}, {"transport", kTransportNames[transport]}});
    }
  }
}

}  // namespace

// The callback owns its captures, the two weak pointers and a copy of the topic, so it refers to
// nothing in the caller's frame. The caller gets either a whole snapshot or an error, with
// kStackReadLimit passed on as the limit of the visit.
p2p::Result<StackSnapshot> readStack(p2p::pubsub::PubsubFacade& pubsub,
                                     std::weak_ptr<p2p::Host> host,
                                     std::weak_ptr<p2p::kad::Dht> dht, const std::string& topic) {
  // Runs on the I/O thread: plain reads of the stack's own state, no locks.
  return pubsub.inspect<StackSnapshot>(
      [host = std::move(host), dht = std::move(dht), topic](p2p::pubsub::PubsubService& service) {
        StackSnapshot snapshot;
        // The host is kept alive only for this visit. If it is already gone, its fields stay as
        // StackSnapshot initialises them, and the DHT below is treated the same way.
        if (const auto onHost = host.lock()) {
          const auto peers = onHost->connectedPeers();
          snapshot.connectedPeers = peers.size();
          for (const auto& peer : peers) {
            for (const auto& connection : onHost->connections(peer)) {
              // Peers and connections are counted apart: one peer with a single connection and
              // another with two give 2 connected peers, but three connections spread over this
              // table.
              ++snapshot.connections[p2p::directionIndex(connection.direction)]
                                    [p2p::transportIndex(connection)];
            }
          }
          snapshot.reachability = onHost->reachability();
          snapshot.swarm = onHost->swarmStats();
          snapshot.pendingInbound = onHost->pendingInboundHandshakes();
        }
        if (const auto onDht = dht.lock()) {
          snapshot.dhtServer = onDht->isServer();
          snapshot.routingTablePeers = onDht->routingTable().size();
          snapshot.dhtLookups = onDht->lookupsStarted();
        }
        const auto& router = service.router();
        // The peers come from the service and their topics from the router, so a peer that joined
        // the topic is counted only if it is also among the writable ones.
        for (const auto& peer : service.writablePeers()) {
          for (const auto& joined : router.peerTopics(peer)) {
            if (joined == topic) {
              ++snapshot.topicPeers;
              // One match settles this peer, which therefore adds at most 1.
              break;
            }
          }
        }
        snapshot.meshPeers = router.meshPeers(topic).size();
        snapshot.router = router.stats();
        snapshot.service = service.stats();
        return snapshot;
      },
      kStackReadLimit);
}

// The counters are loaded one after another while other threads may raise them. Each total is
// right by itself, but together they do not describe a single instant, so a run may show up in one
// total and not yet in another.
ServiceTotals readServiceTotals() {
  const auto& c = serviceCounters();
  const auto get = [](const std::atomic<std::uint64_t>& counter) {
    // Relaxed order is enough, because no other data is read on the strength of these values.
    return counter.load(std::memory_order_relaxed);
  };
  // The values are matched to the fields of ServiceTotals by position. They all have the same
  // type, so two swapped lines would still compile and quietly report the wrong totals.
  return ServiceTotals{get(c.announcementsSent),     get(c.answersSent),
                       get(c.announcementsReceived), get(c.answersReceived),
                       get(c.discoveryConnects),     get(c.serverRuns),
                       get(c.serverFailures),        get(c.serverMicroseconds),
                       get(c.explorerReportsSent),   get(c.explorerReportsFailed)};
}

namespace {

// The encoding go-libp2p uses for its reachability gauge.
std::uint64_t reachabilityCode(p2p::Reachability reachability) {
  // Spelling the codes out keeps the exported numbers independent of the order of the enum.
  // Unknown, like any value not listed, ends up as 0.
  switch (reachability) {
    case p2p::Reachability::kPublic:
      return 1;
    case p2p::Reachability::kPrivate:
      return 2;
    case p2p::Reachability::kUnknown:
      break;
  }
  return 0;
}

// Writes the families that need the stack's answer; renderMetrics skips the call when there is
// none. Samples have to follow their own family's header directly, so each family is finished
// before the next one is opened.
void renderStack(Exposition& out, const StackSnapshot& stack) {
  out.gauge("mirl_connected_peers", "Peers with at least one open connection.",
            stack.connectedPeers);
  out.family("mirl_connections", "gauge",
             "Open connections by direction (inbound, outbound) and transport (tcp, ws, relay).");
  byConnectionKind(out, "mirl_connections", stack.connections);
  out.family("mirl_connections_opened_total", "counter",
             "Connections established (secured and multiplexed), by direction and transport.");
  byConnectionKind(out, "mirl_connections_opened_total", stack.swarm.opened);
  out.family("mirl_connections_closed_total", "counter",
             "Connections ended, by direction and transport.");
  byConnectionKind(out, "mirl_connections_closed_total", stack.swarm.closed);
  out.family("mirl_dial_failures_total", "counter",
             "Dials of a peer that ended without a connection, by the kind of their error.");
  // kindLabel casts the index back to an ErrorKind, so dialFailures has to be indexed by the value
  // of that enum. Kinds that never occurred are written with 0.
  for (std::size_t kind = 0; kind < p2p::kErrorKinds; ++kind) {
    out.sample("mirl_dial_failures_total", stack.swarm.dialFailures[kind],
               {{"kind", kindLabel(kind)}});
  }
  out.family("mirl_handshake_timeouts_total", "counter",
             "Connection upgrades (security, muxer) cut by their time limit, by direction.");
  // Split by direction alone, unlike the connection families above, which also carry the
  // transport.
  for (std::size_t direction = 0; direction < p2p::kConnectionDirections; ++direction) {
    out.sample("mirl_handshake_timeouts_total", stack.swarm.handshakeTimeouts[direction],
               {{"direction", kDirectionNames[direction]}});
  }
  out.gauge("mirl_pending_inbound_handshakes",
            "Inbound connections in their handshake now (bounded; at the bound the oldest "
            "silent one is displaced).",
            stack.pendingInbound);
  // The numbers in this help text repeat the mapping in reachabilityCode, so the two have to
  // change together.
  out.gauge("mirl_autonat_reachability",
            "Reachability from outside as AutoNAT found it: 0 unknown, 1 public, 2 private.",
            reachabilityCode(stack.reachability));
  out.gauge("mirl_dht_server", "1 while the Kademlia DHT serves (server mode), 0 as a client.",
            stack.dhtServer ? 1 : 0);
  out.gauge("mirl_dht_routing_table_peers", "Peers in the DHT routing table.",
            stack.routingTablePeers);
  out.counter("mirl_dht_lookups_total",
              "Iterative DHT lookups started (peer routing, refresh and upkeep).", stack.dhtLookups);
  out.gauge("mirl_pubsub_topic_peers",
            "Peers we have a pubsub stream to that joined the node's topic.", stack.topicPeers);
  out.gauge("mirl_pubsub_mesh_peers", "Peers in the gossipsub mesh of the node's topic.",
            stack.meshPeers);
  out.counter("mirl_pubsub_messages_delivered_total",
              "Topic messages handed to the node's own subscription.", stack.router.delivered);

  // Pubsub figures come from two layers, and both are needed below: the router counts messages and
  // gossip, the service counts frames and streams.
  const auto& router = stack.router;
  const auto& service = stack.service;
  out.family("mirl_pubsub_messages_dropped_total", "counter",
             "Pubsub messages dropped, by reason: subscription_full (our subscription's queue "
             "was full), invalid (bad signature or shape), self_authored (named us as author, "
             "not ours), own_unsent (ours, no peer could take it in time), peer_queue_full "
             "(a peer's send queue was full), expired (waited too long for a peer), "
             "peer_has_it (the peer showed it had it while it waited).");
  // One row for each value of the reason label; a new row also needs its explanation in the help
  // text above. Most rows take a single counter, but peer_has_it adds the service's frames to the
  // router's forwards, so 3 framesUnneeded and 2 forwardsUnneeded are reported as 5.
  const std::pair<const char*, std::uint64_t> reasons[] = {
      {"subscription_full", router.droppedDeliveries}, {"invalid", router.invalid},
      {"self_authored", router.selfAuthored},          {"own_unsent", router.unsentDropped},
      {"peer_queue_full", service.framesDropped},      {"expired", service.framesExpired},
      {"peer_has_it", service.framesUnneeded + router.forwardsUnneeded},
  };
  for (const auto& [reason, count] : reasons) {
    out.sample("mirl_pubsub_messages_dropped_total", count, {{"reason", reason}});
  }
  out.counter("mirl_pubsub_duplicate_messages_total",
              "Topic messages received again after their first copy (not delivered twice).",
              router.duplicates);
  out.counter("mirl_pubsub_rpcs_received_total", "Pubsub RPC frames read from peers.",
              service.rpcsReceived);
  out.counter("mirl_pubsub_rpcs_sent_total", "Pubsub RPC frames written to peers.",
              service.framesSent);
  // Read together with mirl_pubsub_rpcs_sent_total this shows how well frames are batched: 300
  // frames sent in 100 writes are 3 frames a write.
  out.counter("mirl_pubsub_stream_writes_total",
              "Writes on our pubsub streams; each carries the RPC frames waiting for the peer.",
              service.writes);
  out.counter("mirl_pubsub_gossip_ids_received_total",
              "Message IDs peers offered us in IHAVE gossip.", router.gossipIdsReceived);
  out.counter("mirl_pubsub_gossip_ids_sent_total", "Message IDs we offered peers in IHAVE gossip.",
              router.gossipIdsSent);
  out.counter("mirl_pubsub_gossip_ids_held_total",
              "Message IDs left out of our IHAVE gossip to a peer that offered them to us, wrote them "
              "or was told of them before.",
              router.gossipIdsHeld);
  out.counter("mirl_pubsub_stall_cuts_total",
              "Our pubsub streams reset because the peer took nothing for the stall limit.",
              service.stalledPeers);
  out.counter("mirl_pubsub_stream_refusals_total",
              "Our pubsub streams a peer did not take (tried again later).",
              service.streamsRefused);
  out.counter("mirl_pubsub_bad_streams_total",
              "Pubsub streams of peers cut for a bad frame length or an undecodable RPC.",
              service.badStreams);
}

// These totals come from the process-wide counters and not from the stack, so they are written on
// each scrape, even one the stack did not answer.
void renderService(Exposition& out, const ServiceTotals& service) {
  out.family("mirl_discovery_messages_total", "counter",
             "Discovery messages on the topic, by kind (announcement, answer) and direction "
             "(sent, received).");
  // Each row names both labels, which gives one series for every pairing of kind and direction.
  const std::tuple<const char*, const char*, std::uint64_t> discovery[] = {
      {"announcement", "sent", service.announcementsSent},
      {"answer", "sent", service.answersSent},
      {"announcement", "received", service.announcementsReceived},
      {"answer", "received", service.answersReceived},
  };
  for (const auto& [kind, direction, count] : discovery) {
    out.sample("mirl_discovery_messages_total", count, {{"kind", kind}, {"direction", direction}});
  }
  out.counter("mirl_discovery_connects_total",
              "Connects tried to nodes that announced themselves or answered.",
              service.discoveryConnects);
  out.counter("mirl_server_runs_total", "Runs of the mirl_server program for app-node requests.",
              service.serverRuns);
  out.counter("mirl_server_failures_total",
              "Runs of mirl_server that failed: no start, an exit status other than 0, too much "
              "output, or over its time limit.",
              service.serverFailures);
  // The counter holds microseconds and the metric seconds, so 2500000 is written as 2.5.
  // Exposition::counter takes whole numbers only, which is why family and sample are called
  // separately here.
  out.family("mirl_server_seconds_total", "counter", "Time spent waiting for mirl_server runs.");
  out.sample("mirl_server_seconds_total", static_cast<double>(service.serverMicroseconds) / 1e6);
  out.counter("mirl_explorer_reports_sent_total",
              "Reports to the explorer service that got a response.", service.explorerReportsSent);
  out.counter("mirl_explorer_reports_failed_total",
              "Reports to the explorer service that could not be made or sent, or got no "
              "complete response.",
              service.explorerReportsFailed);
}

// Each figure is optional. One that could not be read is left out together with its HELP and TYPE
// lines, as a 0 would look like a measurement. The names are those the Prometheus client libraries
// use, so common dashboards find them.
void renderProcess(Exposition& out, const ProcessStats& process) {
  if (process.residentBytes) {
    out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
              *process.residentBytes);
  }
  if (process.openFds) {
    out.gauge("process_open_fds", "Number of open file descriptors.", *process.openFds);
  }
  // CPU time and start time are fractions of seconds held as doubles, so they too go through
  // family and sample.
  if (process.cpuSeconds) {
    out.family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", *process.cpuSeconds);
  }
  if (process.startTimeSeconds) {
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
    out.sample("process_start_time_seconds", *process.startTimeSeconds);
  }
}

// Writes the name and the colon; the caller must append the value right after it. A length of 1
// means that only the opening brace is there, so the first field gets no comma: "{" becomes
// {"peer_id": and later names are preceded by a comma.
void appendField(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  appendJsonString(out, name);
  out += ':';
}

}  // namespace

std::string renderMetrics(const NodeSnapshot& snapshot) {
  Exposition out;
  out.family("mirl_build_info", "gauge", "Always 1; the label names the node's version.");
  // The type is spelled out because a plain 1 would fit both overloads of sample equally well.
  out.sample("mirl_build_info", std::uint64_t{1}, {{"version", snapshot.version}});
  // Written whether or not the stack answered, so that whoever reads the scrape can tell absent
  // families from a node that has nothing to count.
  out.gauge("mirl_stack_readable",
            "1 when the stack answered for this scrape (its families follow).",
            snapshot.stack ? 1 : 0);
  if (snapshot.stack) renderStack(out, *snapshot.stack);
  renderService(out, snapshot.service);
  out.counter("mirl_peer_received_bytes_total",
              "Bytes read from peer connections (TCP, and WebSocket payload), all layers above "
              "included.",
              snapshot.peerBytesReceived);
  out.counter("mirl_peer_sent_bytes_total",
              "Bytes written to peer connections (TCP, and WebSocket payload), all layers above "
              "included.",
              snapshot.peerBytesSent);
  renderProcess(out, snapshot.process);
  return out.text();
}

// Builds a single line of JSON by hand. Without the stack the object ends after uptime_seconds and
// is still well formed, just shorter by the four fields that describe the network.
std::string renderStatus(const NodeSnapshot& snapshot) {
  std::string out = "{";
  appendField(out, "peer_id");
  appendJsonString(out, snapshot.peerId);
  appendField(out, "node_address");
  appendJsonString(out, snapshot.nodeAddress);
  appendField(out, "version");
  appendJsonString(out, snapshot.version);
  appendField(out, "uptime_seconds");
  // The fraction is cut off, so 59.9 becomes 59. The uptime must not be negative, because
  // converting a negative double to an unsigned type is undefined; the code that fills the
  // snapshot holds it at 0 or above.
  out += std::to_string(static_cast<std::uint64_t>(snapshot.uptimeSeconds));
  if (snapshot.stack) {
    appendField(out, "reachability");
    // From here on the values come from the stack, with reachability given as a word rather than
    // as the number used in the metrics.
    appendJsonString(out, p2p::autonat::reachabilityName(snapshot.stack->reachability));
    appendField(out, "dht_mode");
    appendJsonString(out, snapshot.stack->dhtServer ? "server" : "client");
    appendField(out, "connected_peers");
    out += std::to_string(snapshot.stack->connectedPeers);
    appendField(out, "mesh_peers");
    out += std::to_string(snapshot.stack->meshPeers);
  }
  out += "}\n";
  return out;
}

}  // namespace mirl::metrics
