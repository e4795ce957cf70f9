/*
 * Prints finished scenario reports to standard output as Markdown. Each of the three public
 * printers writes a heading, the conditions of the run, the figures as a table and last the speed
 * of the simulation, using the small helpers at the top for the parts they share. Nothing is kept
 * between calls. Most figures are printed as the report holds them; the hourly load of discovery
 * and the found share of the DHT are worked out here.
 */
#include "sim/report.hpp"

#include <cstdio>

namespace mirl::sim {

namespace {

// The bandwidth is turned back into kbit/s, 100,000 bytes per second being 800. The temporary
// string behind c_str() lives until the whole printf expression ends, so the pointer must not be
// moved out into a variable of its own.
void printLinks(const LinkModel& links, std::uint64_t seed) {
  std::printf("links: RTT uniform %.0f..%.0f ms per pair, loss %.3f, bandwidth %s; seed %llu\n",
              millis(links.rttMin), millis(links.rttMax), links.loss,
              links.bytesPerSecond > 0
                  ? (std::to_string(links.bytesPerSecond * 8 / 1000) + " kbit/s per direction").c_str()
                  : "unlimited",
              static_cast<unsigned long long>(seed));
}

void printCosts(const Costs& costs) {
  std::printf("signature costs %s: verify %.1f us, sign %.1f us\n",
              costs.measured ? "measured on this machine (CPU time of one thread)" : "given", costs.verifyUs, costs.signUs);
}

// The cells go out as median, p99, max, mean, unit. The table headers in printGossip and
// printDiscovery are written by hand in that order, so a change here needs both changed too.
void row(const char* name, const Summary& s, const char* unit, double scale = 1) {
  std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %s |\n", name, s.median * scale,
              s.p99 * scale, s.max * scale, s.mean * scale, unit);
}

// The rate divides by CPU seconds, not wall time, so waiting for a busy machine does not lower it:
// 2,000,000 events in 4 s of CPU are 500,000.
void speed(std::uint64_t events, double wall, double cpu) {
  std::printf("simulated events %llu in %.1f s CPU (%.1f s wall): %.0f events per CPU second\n",
              static_cast<unsigned long long>(events), cpu, wall, double(events) / cpu);
}

}  // namespace

void printGossip(const GossipScenario& scenario, const Costs& costs, const GossipReport& r) {
  const auto& router = scenario.network.router;
  std::printf("## gossip: %zu nodes, %zu messages one every %.0f ms", r.nodes, r.messages,
              millis(scenario.interval));
  // Churn and silence appear in the heading only when they are set. Shares are fractions, so 0.1
  // prints as 10 %.
  if (scenario.leaving > 0 || scenario.joining > 0) {
    std::printf(", %.0f %% leaving and %.0f %% joining while they are published",
                scenario.leaving * 100, scenario.joining * 100);
  }
  if (scenario.silent > 0) std::printf(", %.0f %% silent", scenario.silent * 100);
  std::printf("\n");
  printLinks(scenario.network.links, scenario.network.seed);
  printCosts(costs);
  // These are the configured router settings, not measurements. The cast makes the heartbeat's
  // count fit %lld whatever integer type the duration uses.
  std::printf(
      "router: D %zu (%zu..%zu), D_out %zu, D_lazy %zu, gossip factor %.2f, heartbeat %lld ms, "
      "history %zu/%zu, flood publish %s; each node dials %zu random others\n",
      router.d, router.dLow, router.dHigh, router.dOut, router.dLazy, router.gossipFactor,
      static_cast<long long>(router.heartbeatInterval.count()), router.historyLength,
      router.historyGossip, router.floodPublish ? "on" : "off", scenario.dials);
  std::printf("connections per node %.1f; ", r.connectionsPerNode);
  // The empty line after this one is needed for Markdown to see the table that follows as a table.
  std::printf("mesh size median %.0f, max %.0f\n\n", r.meshSize.median, r.meshSize.max);
  std::printf("| figure | median | p99 | max | mean | unit |\n|---|---|---|---|---|---|\n");
  row("latency to delivery", r.latencyMs, "ms");
  row("hops to delivery", r.hops, "hops");
  row("IHAVE sent per node", r.sentPerSecond.ihave, "bytes/s");
  row("IWANT sent per node", r.sentPerSecond.iwant, "bytes/s");
  row("GRAFT sent per node", r.sentPerSecond.graft, "bytes/s");
  row("PRUNE sent per node", r.sentPerSecond.prune, "bytes/s");
  row("messages sent per node", r.sentPerSecond.messages, "bytes/s");
  // The worst message is the lowest share for any single message, so one that spread badly shows
  // even when the overall ratio is near 1.
  std::printf("\ndelivery ratio %.5f (%zu of %zu; worst message %.4f)\n", r.ratio(), r.delivered,
              r.expected, r.worstMessageRatio);
  std::printf("duplicates received per message per node %.2f\n", r.duplicatesPerMessagePerNode);
  std::printf(
      "signature checks per node %.1f (modelled CPU share %.4f of one core over the window); "
      "real verifications %llu\n",
      r.verificationsPerNode, r.cpuShare, static_cast<unsigned long long>(r.realVerifications));
  std::printf("RPCs lost on closed connections %llu; simulated %.1f s\n",
              static_cast<unsigned long long>(r.droppedRpcs), r.simulatedSeconds);
  speed(r.events, r.wallSeconds, r.cpuSeconds);
}

void printDiscovery(const DiscoveryScenario& scenario, const Costs& costs,
                    const DiscoveryReport& r) {
  std::printf("## discovery: one newcomer joins %zu nodes; %zu answers simulated, scaled x%.2f\n",
              r.nodes, r.answersSimulated, r.scale);
  printLinks(scenario.network.links, scenario.network.seed);
  printCosts(costs);
  std::printf(
      "payloads: DISCOVER_NODE %zu bytes, DISCOVER_NODE_RESPONSE %zu bytes (before the pubsub "
      "envelope); announcement reached %zu nodes, %zu of %zu answers reached every node\n\n",
      r.payloadAnnouncement, r.payloadAnswer, r.announcementReached, r.answersFullyDelivered,
      r.answersSimulated);
  std::printf("| per node, one join | median | p99 | max | mean | unit |\n|---|---|---|---|---|---|\n");
  // The message, byte and check rows were already scaled to a full set of answers in runDiscovery
  // and must not be multiplied by r.scale again. The latency is not scaled.
  row("pubsub messages received", r.messagesIn, "messages");
  row("bytes received", r.bytesIn, "bytes");
  row("bytes sent", r.bytesOut, "bytes");
  row("signature checks", r.verifications, "checks");
  row("dials asked for", r.dialsAsked, "dials");
  row("answer latency", r.answerLatencyMs, "ms");
  std::printf("\nnewcomer: %.0f inbound connections, %.0f bytes received\n", r.newcomerInbound,
              r.newcomerBytesIn);
  const double n = double(r.nodes);
  const double joinsPerHour = n;  // every node announces itself every hour
  // Each mean is the cost of one join to one node, so times the joins per hour and over 3600 it is
  // a rate per second. With 1000 nodes and 1000 messages per join that is about 277.8 messages/s;
  // the same number of checks at 80 us each, divided by 1e6, is 0.022 of a core.
  std::printf(
      "steady load of the hourly announcements (%.0f per hour), per node: %.1f messages/s, "
      "%.0f bytes/s in, %.0f bytes/s out, %.1f signature checks/s = %.3f of one core\n",
      joinsPerHour, r.messagesIn.mean * joinsPerHour / 3600, r.bytesIn.mean * joinsPerHour / 3600,
      r.bytesOut.mean * joinsPerHour / 3600, r.verifications.mean * joinsPerHour / 3600,
      r.verifications.mean * joinsPerHour / 3600 * costs.verifyUs / 1e6);
  speed(r.events, r.wallSeconds, r.cpuSeconds);
}

// The scenario supplies what the runs have in common and each report adds one row. The share of
// nodes gone is read from the report, as it differs from run to run.
void printDht(const DhtScenario& scenario, const std::vector<DhtReport>& reports) {
  const auto& kad = scenario.network.kad;
  std::printf("## DHT peer routing: %zu server nodes, %zu lookups of a random node\n",
              scenario.nodes, scenario.lookups);
  printLinks(scenario.network.links, scenario.network.seed);
  std::printf(
      "k %zu, concurrency %zu, resiliency %zu, request timeout %lld ms; dial %.0f RTT, request "
      "%.0f RTT\n\n",
      kad.bucketSize, kad.concurrency, kad.resiliency,
      static_cast<long long>(kad.requestTimeout.count()), scenario.network.dialRtts,
      scenario.network.requestRtts);
  std::printf("| gone | found | waves median / p99 / max | latency ms median / p99 / max | "
              "requests median / p99 | unanswered median / p99 | dials median | table size |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : reports) {
    // The found share is taken over the lookups that reported an outcome. The arguments must keep
    // to the order of the header's eight columns, several of which hold two or three numbers.
    std::printf("| %.0f %% | %zu of %zu (%.4f) | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.0f / %.0f "
                "| %.0f / %.0f | %.0f | %.0f |\n",
                r.gone * 100, r.found, r.lookups, double(r.found) / double(r.lookups),
                r.rounds.median, r.rounds.p99, r.rounds.max, r.latencyMs.median, r.latencyMs.p99,
                r.latencyMs.max, r.queried.median, r.queried.p99, r.failed.median, r.failed.p99,
                r.dials.median, r.tableSize.median);
  }
  // Ends the table, so that the speed lines are not read as more rows.
  std::printf("\n");
  for (const auto& r : reports) speed(r.events, r.wallSeconds, r.cpuSeconds);
}

}  // namespace mirl::sim
