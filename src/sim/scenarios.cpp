/*
 * Runs the gossip, discovery and DHT simulations in virtual time, reduces each to a report, and
 * times real signatures for the cost model. Each run builds its own network, puts its work on the
 * network's event queue, lets the queue run, and then reads the counters. Gossip and discovery
 * copy the counters after a warm-up and subtract them at the end, so the warm-up's traffic stays
 * out of the figures. Scenario code draws from the network's own generator, so adding or
 * reordering a draw changes what follows for the same seed. Queued callbacks hold references to
 * locals, which must outlive the queue's run.
 */
#include "sim/scenarios.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include "p2p/pubsub/message_signing.hpp"
#include "schema/codec.hpp"

namespace mirl::sim {

using namespace std::chrono_literals;
using p2p::Bytes;

namespace {

double wallSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of all threads of the process, unlike the per-thread clock in measureSignatureCosts.
double processCpu() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What a run cost this process from the meter's construction: the events its
// queue processed, wall-clock and CPU seconds, as every report gives them.
class RunCost {
 public:
  // Works for any report with these three fields. It reads the clocks at the call, so it belongs
  // after the summaries if their cost is to count.
  template <typename Report>
  void fill(Report& report, const EventQueue& queue) const {
    report.events = queue.processed();
    report.wallSeconds = wallSince(wallStart_);
    report.cpuSeconds = processCpu() - cpuStart_;
  }

 private:
  // The initialisers start the meter, so constructing a RunCost is all it takes.
  std::chrono::steady_clock::time_point wallStart_ = std::chrono::steady_clock::now();
  double cpuStart_ = processCpu();
};

// A request built here that does not encode leaves nothing sensible to simulate, so the process
// stops instead of publishing an empty payload.
Bytes encoded(const Request& request) {
  auto bytes = encodeRequest(request);
  if (!bytes) std::abort();
  return *bytes;
}

// The same node info goes into one of two fields, chosen by the type. Anything but DISCOVER_NODE
// lands in the response field, so only the two discovery types fit here.
Bytes nodeInfoPayload(Request_Type type, const p2p::PeerId& peer, NodeIndex index) {
  NodeInfo info;
  info.id = peer.toBase58();
  // Spreads the nodes over the last two parts of the address: index 1234 gives 1234 / 250 = 4 and
  // 1234 % 250 + 1 = 235. Both stay within a byte, and the addresses repeat after 62,500 nodes.
  info.iP = "198.51." + std::to_string(index / 250 % 250) + "." + std::to_string(index % 250 + 1);
  info.port = "4001";
  Request request;
  request.type = type;
  if (type == DISCOVER_NODE) {
    request.discoverNode = info;
  } else {
    request.discoverNodeResponse = info;
  }
  return encoded(request);
}

template <typename T>
T pickFrom(const std::vector<T>& from, std::mt19937_64& random) {
  // The vector must not be empty: size() - 1 would wrap round to the largest index.
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

}  // namespace

// Each node in turn links to up to `dials` random others, so a node ends with about twice that
// many links: 1000 nodes with 10 dials make 10,000 edges, 20 per node on average. The generator is
// its own, seeded from the arguments, so the graph is the same for the same three values and takes
// no draws from the network's.
Edges randomGraph(std::size_t nodes, std::size_t dials, std::uint64_t seed) {
  std::mt19937_64 random(mix(seed ^ 0x67726170ULL));
  std::set<std::pair<NodeIndex, NodeIndex>> seen;
  Edges edges;
  // A lone node has no partner, and with none at all nodes - 1 below would wrap.
  if (nodes < 2) return edges;
  std::uniform_int_distribution<NodeIndex> pick(0, static_cast<NodeIndex>(nodes - 1));
  for (NodeIndex a = 0; a < nodes; ++a) {
    std::size_t made = 0;
    // The cap on attempts ends the search when no free pair is left. Five nodes have 10 pairs, so
    // with 10 dials each the later nodes give up after 500 tries and keep fewer links.
    for (std::size_t attempt = 0; made < dials && attempt < dials * 50; ++attempt) {
      const NodeIndex b = pick(random);
      // Pairs are stored smaller index first, so a link from b to a counts as the one from a to b.
      if (a == b || seen.contains({std::min(a, b), std::max(a, b)})) continue;
      seen.insert({std::min(a, b), std::max(a, b)});
      edges.push_back({a, b});
      ++made;
    }
  }
  return edges;
}

Bytes chatPayload(std::size_t index, std::mt19937_64& random) {
  SendMessage body;
  body.data = "chat line " + std::to_string(index) + " of the simulated network, forty-odd bytes";
  // A fixed time keeps the payload independent of the real clock, so runs can be repeated.
  body.created = 1'800'000'000;
  std::string id(10, '\0');
  // Ten draws for each message, taken from the caller's generator.
  for (auto& c : id) c = static_cast<char>(random() & 0xff);
  body.id = id;
  Request request;
  request.type = SEND_MESSAGE;
  request.sendMessage = body;
  return encoded(request);
}

// ---- gossip -----------------------------------------------------------------

GossipReport runGossip(const GossipScenario& scenario) {
  // Started before the network is built, so the setup and the warm-up count in the wall and CPU
  // time reported.
  const RunCost cost;
  GossipNetwork net(scenario.network);
  auto& random = net.random();
  // The code below relies on these nodes having the indices 0 to nodes - 1 and on later joiners
  // coming after them.
  for (std::size_t i = 0; i < scenario.nodes; ++i) net.addNode();
  // Edges given by the scenario replace the random graph; its dials then matter only to nodes that
  // join later.
  const Edges edges = scenario.edges.empty()
                          ? randomGraph(scenario.nodes, scenario.dials, scenario.network.seed)
                          : scenario.edges;
  for (const auto& [a, b] : edges) net.connect(a, b);

  std::vector<NodeIndex> initial(scenario.nodes);
  for (NodeIndex i = 0; i < initial.size(); ++i) initial[i] = i;
  std::shuffle(initial.begin(), initial.end(), random);
  // Rounded down: 0.2 of 1000 nodes is 200. The first ones of the shuffled list fall silent, and
  // the rest may publish or leave.
  const auto silentCount = static_cast<std::size_t>(scenario.silent * double(scenario.nodes));
  for (std::size_t i = 0; i < silentCount; ++i) net.setSilent(initial[i], true);
  // Not updated when nodes leave, which is why every pick from it below is checked with alive().
  // It must not be empty.
  const std::vector<NodeIndex> honest(initial.begin() + static_cast<long>(silentCount),
                                      initial.end());

  net.queue().runFor(scenario.warmup);
  const Time windowStart = net.now();
  const Duration publishing = scenario.interval * static_cast<Duration::rep>(scenario.messages);
  // With 100 messages every 100 ms publishing takes 10 s and the last message goes out at 9.9 s.
  // The settle time then lets late deliveries arrive before the counters are read.
  const Time windowEnd = windowStart + publishing + scenario.settle;

  std::vector<Traffic> sentBefore;
  std::vector<std::uint64_t> duplicatesBefore, verificationsBefore;
  // One entry for each node present now. Joiners get none, so the loop that subtracts these must
  // stop at scenario.nodes.
  for (NodeIndex i = 0; i < net.size(); ++i) {
    sentBefore.push_back(net.sent(i));
    duplicatesBefore.push_back(net.router(i).stats().duplicates);
    verificationsBefore.push_back(net.verifications(i));
  }

  for (std::size_t m = 0; m < scenario.messages; ++m) {
    // The publisher is picked when the event runs, since only then is it known who is still up.
    // The loop variable m is copied into the callback; the captured references stay valid because
    // the queue runs before this function returns.
    net.queue().at(windowStart + scenario.interval * static_cast<Duration::rep>(m),
                   [&net, &honest, &random, &scenario, m] {
                     // The scenario may name the publishers of the first messages. One that has
                     // left by then is replaced by a random honest node, so at least one of those
                     // must still be up.
                     NodeIndex publisher = m < scenario.publishers.size()
                                               ? scenario.publishers[m]
                                               : pickFrom(honest, random);
                     while (!net.alive(publisher)) publisher = pickFrom(honest, random);
                     net.publish(publisher, chatPayload(m, random));
                   });
  }
  // Queues one event for each node that joins or leaves, at a random moment of the publishing
  // time. `join` is copied into the event because this call has ended when the event runs.
  const auto churn = [&](double share, bool join) {
    const auto count = static_cast<std::size_t>(share * double(scenario.nodes));
    for (std::size_t c = 0; c < count; ++c) {
      // The upper bound is held at 0 or more, so that with no messages the range is still valid
      // and every event falls on the start of the window.
      const Duration offset(std::uniform_int_distribution<Duration::rep>(
          0, std::max<Duration::rep>(publishing.count() - 1, 0))(random));
      net.queue().at(windowStart + offset, [&net, &honest, &random, &scenario, join] {
        if (join) {
          const NodeIndex node = net.addNode();
          net.connectRandom(node, scenario.dials, true);
          return;
        }
        NodeIndex leaving = pickFrom(honest, random);
        // Bounded, so the search ends even when nearly all honest nodes have left. After 100 tries
        // the last pick is used as it is.
        for (int tries = 0; tries < 100 && !net.alive(leaving); ++tries) {
          leaving = pickFrom(honest, random);
        }
        net.removeNode(leaving);
      });
    }
  };
  churn(scenario.leaving, false);
  churn(scenario.joining, true);
  // Publishing, churn and deliveries all happen inside this call; before it they are only queued.
  net.queue().runUntil(windowEnd);

  GossipReport report;
  report.nodes = scenario.nodes;
  report.messages = net.messages().size();
  // Differences against the earlier counters make sense just for nodes that were up through the
  // whole window. Silent nodes are left out as well.
  const auto stayed = [&](NodeIndex i) {
    return net.alive(i) && !net.silent(i) && net.startedAt(i) < windowStart;
  };
  std::vector<double> latencies, hops;
  for (const auto& message : net.messages()) {
    std::size_t expected = 0, delivered = 0;
    for (NodeIndex i = 0; i < net.size(); ++i) {
      // Judged by the state at the end of the run: a node that has left by then is not expected to
      // have any message, even one it did receive.
      if (i == message.publisher || !net.alive(i) || net.silent(i)) continue;
      // A newcomer counts for what was published once it had settled in.
      if (net.startedAt(i) + 2s > message.published) continue;
      ++expected;
      // A negative latency marks a message that did not arrive. The list can be shorter than the
      // node count, and an index past its end means the same.
      if (i >= message.deliveries.size() || message.deliveries[i].latencyMs < 0) continue;
      ++delivered;
      latencies.push_back(message.deliveries[i].latencyMs);
      hops.push_back(message.deliveries[i].hops);
    }
    report.expected += expected;
    report.delivered += delivered;
    // A message that nobody was expected to get has no ratio and must not touch the worst one.
    if (expected > 0) {
      report.worstMessageRatio =
          std::min(report.worstMessageRatio, double(delivered) / double(expected));
    }
  }
  report.latencyMs = summarize(std::move(latencies));
  report.hops = summarize(std::move(hops));

  // Rates are per second of virtual time over the whole window, settling included: 30,000 bytes in
  // a window of 15 s are 2,000 bytes/s.
  const double window = seconds(windowEnd - windowStart);
  std::vector<double> ihave, iwant, graft, prune, messageBytes, meshes;
  double duplicates = 0, verifications = 0, connections = 0;
  std::size_t counted = 0;
  for (NodeIndex i = 0; i < scenario.nodes; ++i) {
    if (!stayed(i)) continue;
    ++counted;
    const Traffic& now = net.sent(i);
    const Traffic& before = sentBefore[i];
    ihave.push_back(double(now.ihave - before.ihave) / window);
    iwant.push_back(double(now.iwant - before.iwant) / window);
    graft.push_back(double(now.graft - before.graft) / window);
    prune.push_back(double(now.prune - before.prune) / window);
    messageBytes.push_back(double(now.messages - before.messages) / window);
    duplicates += double(net.router(i).stats().duplicates - duplicatesBefore[i]);
    verifications += double(net.verifications(i) - verificationsBefore[i]);
    // Connections and mesh sizes are taken as they stand at the end, while the figures above are
    // differences over the window.
    connections += double(net.connectionCount(i));
    meshes.push_back(double(net.router(i).meshPeers(kTopic).size()));
  }
  // Without a counted node or a published message these averages would divide by zero, so the
  // report keeps its initial values.
  if (counted > 0 && report.messages > 0) {
    // For example 200,000 duplicates over 1000 nodes and 100 messages are 2 per message and node.
    report.duplicatesPerMessagePerNode = duplicates / double(counted) / double(report.messages);
    report.verificationsPerNode = verifications / double(counted);
    report.connectionsPerNode = connections / double(counted);
    // Covers verification alone, not signing: 250 checks at 80 us in a window of 10 s are 0.002 of
    // a core.
    report.cpuShare = report.verificationsPerNode * seconds(scenario.network.verifyCost) / window;
  }
  // Filled by position, so the order must match the order in which the struct declares its fields.
  report.sentPerSecond = {summarize(ihave), summarize(iwant), summarize(graft), summarize(prune),
                          summarize(messageBytes)};
  report.meshSize = summarize(meshes);
  report.realVerifications = net.realVerifications();
  report.droppedRpcs = net.droppedRpcs();
  // Counted from virtual time zero, so the warm-up is included, unlike in the window used for the
  // rates.
  report.simulatedSeconds = seconds(net.now() - Time{});
  cost.fill(report, net.queue());
  return report;
}

// ---- discovery ----------------------------------------------------------------

DiscoveryReport runDiscovery(const DiscoveryScenario& scenario) {
  const RunCost cost;
  GossipNetwork net(scenario.network);
  auto& random = net.random();
  for (std::size_t i = 0; i < scenario.nodes; ++i) net.addNode();
  for (const auto& [a, b] : randomGraph(scenario.nodes, scenario.dials, scenario.network.seed)) {
    net.connect(a, b);
  }
  net.queue().runFor(scenario.warmup);

  // Zero stands for every node, and a larger number than there are nodes is cut down to that.
  const std::size_t answering =
      scenario.answers == 0 ? scenario.nodes : std::min(scenario.answers, scenario.nodes);
  std::vector<bool> answers(scenario.nodes, false);
  {
    std::vector<NodeIndex> order(scenario.nodes);
    for (NodeIndex i = 0; i < order.size(); ++i) order[i] = i;
    // The shuffle makes the answering nodes a random sample instead of the lowest indices.
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < answering; ++i) answers[order[i]] = true;
  }

  std::vector<Traffic> sentBefore, receivedBefore;
  std::vector<std::uint64_t> inBefore, verificationsBefore;
  // Taken before the newcomer exists, so the traffic of its connecting counts as part of the join.
  for (NodeIndex i = 0; i < net.size(); ++i) {
    sentBefore.push_back(net.sent(i));
    receivedBefore.push_back(net.received(i));
    const auto& stats = net.router(i).stats();
    // First copies and repeats together make up the messages a node received.
    inBefore.push_back(stats.delivered + stats.duplicates);
    verificationsBefore.push_back(net.verifications(i));
  }

  const NodeIndex newcomer = net.addNode();
  net.connectRandom(newcomer, scenario.dials, true);
  // Sized after the newcomer was added, so that its index fits too.
  std::vector<double> dialsAsked(net.size(), 0);
  std::vector<std::size_t> answerMessages;
  std::size_t reached = 0;
  // Must be in place before the announcement goes out. Messages that do not decode or carry no
  // type are skipped, and so is whatever the newcomer itself receives.
  net.onDelivery([&](NodeIndex node, const p2p::pubsub::ReceivedMessage& message) {
    auto request = decodeRequest(message.data);
    if (!request || !request->type || node == newcomer) return;
    if (*request->type == DISCOVER_NODE) {
      ++reached;
      // Connect to the newcomer (the handler waits for it), then answer.
      const Duration dial = net.dialTime(node, newcomer);
      // Every node the announcement reaches dials the newcomer, but only the chosen ones go on to
      // answer.
      net.connect(node, newcomer, dial);
      ++dialsAsked[node];
      if (!answers[node]) return;
      // The wait equals the dial time given to connect above. publish returns the message's index
      // in net.messages(), kept for the latency figures below.
      net.queue().after(dial, [&net, &answerMessages, node] {
        answerMessages.push_back(net.publish(
            node, nodeInfoPayload(DISCOVER_NODE_RESPONSE, net.router(node).localPeer(), node)));
      });
    } else if (*request->type == DISCOVER_NODE_RESPONSE) {
      // The node would dial every answering node it is not connected to; the
      // dials are counted here, not made, so the gossip graph stays the one
      // the join met.
      const auto author = p2p::PeerId::fromBytes(message.from);
      if (!author) return;
      const auto from = net.indexOf(*author);
      // Answers from the node itself or from a peer it is already connected to would cause no
      // dial.
      if (from && *from != node && !net.connected(node, *from)) ++dialsAsked[node];
    }
  });
  const Bytes announcement =
      nodeInfoPayload(DISCOVER_NODE, net.router(newcomer).localPeer(), newcomer);
  // The newcomer gets a second to connect before it announces itself. That second is added to the
  // run below, so the answers have the full `after` to spread.
  net.queue().after(1s, [&] { net.publish(newcomer, announcement); });
  net.queue().runFor(1s + scenario.after);

  DiscoveryReport report;
  report.nodes = scenario.nodes;
  report.answersSimulated = answering;
  // The announcement is one message and each answer another, so this is messages in a full join
  // over messages simulated: 1000 nodes with 99 answers give 1001 / 100 = 10.01. With every node
  // answering it is 1.
  report.scale = double(scenario.nodes + 1) / double(answering + 1);
  report.announcementReached = reached;
  report.payloadAnnouncement = announcement.size();
  report.payloadAnswer =
      nodeInfoPayload(DISCOVER_NODE_RESPONSE, net.router(0).localPeer(), 0).size();
  std::vector<double> in, bytesIn, bytesOut, checks, dials, answerLatency;
  for (NodeIndex i = 0; i < scenario.nodes; ++i) {
    const auto& stats = net.router(i).stats();
    in.push_back(double(stats.delivered + stats.duplicates - inBefore[i]) * report.scale);
    bytesIn.push_back(double(net.received(i).total() - receivedBefore[i].total()) * report.scale);
    bytesOut.push_back(double(net.sent(i).total() - sentBefore[i].total()) * report.scale);
    checks.push_back(double(net.verifications(i) - verificationsBefore[i]) * report.scale);
    // The dial to the newcomer is one; the answers' dials scale.
    dials.push_back(dialsAsked[i] > 0 ? 1 + (dialsAsked[i] - 1) * report.scale : 0);
  }
  for (std::size_t index : answerMessages) {
    const auto& message = net.messages()[index];
    std::size_t got = 0;
    for (NodeIndex i = 0; i < message.deliveries.size(); ++i) {
      if (message.deliveries[i].latencyMs < 0 || i == message.publisher) continue;
      ++got;
      answerLatency.push_back(message.deliveries[i].latencyMs);
    }
    // The one added is the publisher, which was skipped above. net.size() includes the newcomer,
    // so among 1000 nodes and the newcomer an answer needs 1000 deliveries.
    if (got + 1 >= net.size()) ++report.answersFullyDelivered;
  }
  report.messagesIn = summarize(in);
  report.bytesIn = summarize(bytesIn);
  report.bytesOut = summarize(bytesOut);
  report.verifications = summarize(checks);
  report.dialsAsked = summarize(dials);
  report.answerLatencyMs = summarize(answerLatency);
  // No earlier value to subtract, as the newcomer did not exist at the snapshot. Its connections
  // are not scaled, because nodes dial it whether they answer or not.
  report.newcomerBytesIn = double(net.received(newcomer).total()) * report.scale;
  report.newcomerInbound = double(net.connectionCount(newcomer));
  cost.fill(report, net.queue());
  return report;
}

// ---- DHT --------------------------------------------------------------------

DhtReport runDht(const DhtScenario& scenario) {
  const RunCost cost;
  DhtNetwork net(scenario.network, scenario.nodes);
  auto& random = net.random();
  std::vector<NodeIndex> order(scenario.nodes);
  for (NodeIndex i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  const auto goneCount = static_cast<std::size_t>(scenario.gone * double(scenario.nodes));
  // The nodes are removed before the tables are measured and before any lookup starts.
  for (std::size_t i = 0; i < goneCount; ++i) net.removeWithoutNotice(order[i]);
  const std::vector<NodeIndex> up(order.begin() + static_cast<long>(goneCount), order.end());

  DhtReport report;
  report.nodes = scenario.nodes;
  report.gone = scenario.gone;
  std::vector<double> tables;
  // Covers all nodes, the removed ones included.
  for (NodeIndex i = 0; i < scenario.nodes; ++i) tables.push_back(double(net.table(i).size()));
  report.tableSize = summarize(tables);

  std::vector<LookupOutcome> outcomes;
  for (std::size_t l = 0; l < scenario.lookups; ++l) {
    // Both ends are drawn now, not when the lookup starts, and both from the nodes still up. So a
    // lookup that fails did not fail because its target was gone. Two nodes must be up, or no
    // different target can be drawn.
    NodeIndex from = pickFrom(up, random);
    NodeIndex target = pickFrom(up, random);
    while (target == from) target = pickFrom(up, random);
    // One lookup every 100 ms: they overlap, as a network's lookups do.
    net.queue().after(std::chrono::milliseconds(100) * static_cast<long>(l),
                      [&net, &outcomes, from, target] {
                        net.findPeer(from, target,
                                     [&outcomes](LookupOutcome o) { outcomes.push_back(o); });
                      });
  }
  // Practically without end, so no lookup is cut off by a chosen window as in the other scenarios.
  // The hour of margin keeps a small addition to this limit from overflowing.
  net.queue().runUntil(Time::max() - std::chrono::hours(1));

  std::vector<double> rounds, latency, queried, failed, dials;
  for (const auto& o : outcomes) {
    // Lookups that found nothing stay in the summaries below, so their waves and latency count as
    // well.
    if (o.found) ++report.found;
    rounds.push_back(double(o.rounds));
    latency.push_back(o.latencyMs);
    queried.push_back(double(o.queried));
    failed.push_back(double(o.failed));
    dials.push_back(double(o.dials));
  }
  // The outcomes that came back, which is also what the found share is divided by when printed.
  report.lookups = outcomes.size();
  report.rounds = summarize(rounds);
  report.latencyMs = summarize(latency);
  report.queried = summarize(queried);
  report.failed = summarize(failed);
  report.dials = summarize(dials);
  cost.fill(report, net.queue());
  return report;
}

// ---- signature costs ----------------------------------------------------------

std::pair<double, double> measureSignatureCosts(double secondsToRun) {
  auto key = p2p::PrivateKey::generateEd25519();
  if (!key) std::abort();
  const p2p::PeerId author = p2p::PeerId::fromPublicKey(key->publicKey());
  std::mt19937_64 random(1);
  // The same payload that runGossip publishes, so the timed work matches the size of the simulated
  // messages.
  const Bytes data = chatPayload(0, random);
  auto message = p2p::pubsub::signMessage(*key, author, data, 1, {kTopic});
  if (!message) std::abort();
  // CPU time of this thread, which the machine's other load does not move.
  const auto cpuNow = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  // Gives each of the two operations half of the requested time. The clock is read once per 100
  // calls so that reading it hardly shows, and the loop runs at least one batch, so `done` is not
  // zero.
  const auto run = [&](auto&& once) {
    std::size_t done = 0;
    const double start = cpuNow();
    double elapsed = 0;
    do {
      for (int i = 0; i < 100; ++i) once();
      done += 100;
      elapsed = cpuNow() - start;
    } while (elapsed < secondsToRun / 2);
    // Seconds per call, turned into microseconds: 0.5 s for 6,250 calls is 80 us.
    return elapsed / double(done) * 1e6;
  };
  // Checks one valid message over and over. A failure stops the process, as the time of a rejected
  // message would not be the cost wanted.
  const double verify = run([&] {
    if (!p2p::pubsub::verifyMessage(*message)) std::abort();
  });
  const double sign = run([&] {
    if (!p2p::pubsub::signMessage(*key, author, data, 2, {kTopic})) std::abort();
  });
  // Verification first, then signing; the caller unpacks the pair by position.
  return {verify, sign};
}

}  // namespace mirl::sim
