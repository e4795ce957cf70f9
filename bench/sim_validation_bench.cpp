// Does the simulator tell the truth? The same gossip scenario (same graph,
// same parameters, the same messages from the same random nodes) run twice:
// over our real stack (HostFacade + PubsubFacade nodes: TCP on 127.0.0.1,
// secio, yamux, one I/O thread each, all in this process) and in netsim.
// Delivery ratio, hops to the first copy and duplicates per message per
// node are compared against stated tolerances.
//
// By default each real connection goes through a delaying relay
// (delay_relay.hpp) with the round trip the simulator gives that pair of
// nodes (its link model, 10 to 300 ms, and the same seed), and the
// simulation runs on those links: like is compared with like. With
// `--links loopback` the earlier comparison runs instead: direct loopback
// against 0.1 ms simulated round trips, plain and with each RPC delayed by
// the wait for a core that the real run shows per hop (on loopback a hop
// is that wait, not a link).
//
//   sim_validation_bench [--nodes 30,100] [--messages 40] [--interval-ms N] [--dials 3]
//                        [--links delayed|loopback]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "p2p/transport/tcp_address.hpp"
#include "pubsub_node.hpp"
#include "sim/scenarios.hpp"

namespace {

using namespace std::chrono_literals;
using mirl::sim::NodeIndex;
using p2p::HostConfig;
using p2p::HostFacade;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::pubsub::PubsubFacade;
using p2p::pubsub::PubsubService;
using p2p::pubsub::ReceivedMessage;

// Tolerances, stated before the runs: delivery must agree to 1 %, the mean
// hop count to half a hop, duplicates per message per node to 20 %.
constexpr double kDeliveryTolerance = 0.01;
constexpr double kHopTolerance = 0.5;
constexpr double kDuplicateTolerance = 0.20;

// A real run over delayed links counts only if the relay wrote its chunks
// on time: late by no more than this share of the links' mean one-way delay.
constexpr double kRelayLatenessShare = 0.05;

// The graph and the links' round trips are drawn from it, the same in both runs.
constexpr std::uint64_t kSeed = 20261217;

struct Options {
  std::vector<std::size_t> nodes = {30, 100};
  std::size_t messages = 40;
  bool loopback = false;  // --links loopback: the earlier comparison
  int intervalMs = 0;     // 0: 1000 over delayed links, 200 on loopback
  std::size_t dials = 3;
  // The timeline both runs share, from the moment every connection is up:
  // a warm-up for the meshes, the messages, then time for the last ones
  // (and the gossip about them) to arrive.
  std::chrono::seconds warmup{10};
  std::chrono::seconds settle{5};
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sim_validation_bench: %s\n", what.c_str());
  std::exit(1);
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Figures {
  double meanLatencyMs = 0;
  double delivery = 0;
  double meanHops = 0;
  double maxHops = 0;
  double duplicates = 0;
  double meanMesh = 0;  // at the end of the run
};

// What the real run says about its own conditions.
struct RealRun {
  Figures figures;
  double connectSeconds = 0;  // until every edge was connected
  double cores = 0;           // this process's CPU time over the window's wall time
  bench::DelayRelay::Lateness relay;
};

struct Arrival {
  std::size_t node;
  std::string message;
  PeerId from;
  std::chrono::steady_clock::time_point at;
};

class Recorder : public p2p::pubsub::MessageSink {
 public:
  Recorder(std::mutex* mutex, std::vector<Arrival>* arrivals, std::size_t node)
      : mutex_(mutex), arrivals_(arrivals), node_(node) {}
  bool offer(ReceivedMessage message) override {
    std::string key(message.from.begin(), message.from.end());
    key.append(message.seqno.begin(), message.seqno.end());
    std::lock_guard lock(*mutex_);
    arrivals_->push_back({node_, key, message.receivedFrom, std::chrono::steady_clock::now()});
    return true;
  }

 private:
  std::mutex* mutex_;
  std::vector<Arrival>* arrivals_;
  std::size_t node_;
};

using Node = bench::PubsubNode;

std::unique_ptr<Node> startNode() {
  return bench::startPubsubNode("sim_validation_bench");
}

std::uint64_t duplicatesOf(Node& node) {
  auto count = node.pubsub->inspect<std::uint64_t>(
      [](PubsubService& service) { return service.router().stats().duplicates; });
  return count.ok() ? *count : 0;
}

std::uint64_t meshSizeOf(Node& node) {
  auto size = node.pubsub->inspect<std::uint64_t>([](PubsubService& service) {
    return std::uint64_t(service.router().meshPeers(mirl::sim::kTopic).size());
  });
  return size.ok() ? *size : 0;
}

// Dials every edge, many at once (a dial over a slow link takes several
// round trips); through the relay, with the pair's delay, when there is one.
void connectAll(const std::vector<std::unique_ptr<Node>>& nodes, const mirl::sim::Edges& edges,
                bench::DelayRelay* relay, const mirl::sim::Links* links) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::string error;
  const auto dial = [&] {
    for (std::size_t i = next++; i < edges.size(); i = next++) {
      const auto [a, b] = edges[i];
      Multiaddr address = nodes[b]->address;
      if (relay) {
        auto target = p2p::listenEndpoint(address);
        if (!target) fail("listen address: " + target.message());
        auto port = relay->open(*target, links->oneWay(a, b));
        if (!port) fail("relay: " + port.message());
        address = p2p::endpointAddress({boost::asio::ip::make_address_v4("127.0.0.1"), *port});
      }
      auto connected = nodes[a]->host->connect(nodes[b]->host->peerId(), {address});
      if (!connected.ok()) {
        std::lock_guard lock(mutex);
        error = connected.message();
      }
    }
  };
  std::vector<std::thread> dialers;
  for (std::size_t i = 0; i < std::min<std::size_t>(32, edges.size()); ++i) {
    dialers.emplace_back(dial);
  }
  for (auto& dialer : dialers) dialer.join();
  if (!error.empty()) fail("connect: " + error);
}

// `links` null: the nodes dial each other directly on loopback.
RealRun runReal(std::size_t count, const mirl::sim::Edges& edges,
                const std::vector<NodeIndex>& publishers, const Options& options,
                const mirl::sim::Links* links) {
  std::optional<bench::DelayRelay> relay;
  if (links) relay.emplace();
  std::vector<std::unique_ptr<Node>> nodes;
  for (std::size_t i = 0; i < count; ++i) nodes.push_back(startNode());
  std::map<PeerId, std::size_t> indexOf;
  for (std::size_t i = 0; i < count; ++i) indexOf[nodes[i]->host->peerId()] = i;
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  for (std::size_t i = 0; i < count; ++i) {
    auto sink = std::make_shared<Recorder>(&mutex, &arrivals, i);
    auto subscribed = nodes[i]->pubsub->inspect<bool>(
        [sink](PubsubService& service) { return service.subscribe(mirl::sim::kTopic, sink).ok(); });
    if (!subscribed || !*subscribed) fail("subscribe");
  }
  RealRun run;
  const auto connectStart = std::chrono::steady_clock::now();
  connectAll(nodes, edges, relay ? &*relay : nullptr, links);
  run.connectSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
  // Subscriptions spread at once; the meshes settle over a few heartbeats.
  std::this_thread::sleep_for(options.warmup);
  std::vector<std::uint64_t> before;
  for (auto& node : nodes) before.push_back(duplicatesOf(*node));

  if (relay) relay->resetLateness();
  const double cpuStart = processCpuSeconds();
  const auto windowStart = std::chrono::steady_clock::now();
  const auto interval = std::chrono::milliseconds(options.intervalMs);
  std::mt19937_64 random(42);
  for (std::size_t m = 0; m < publishers.size(); ++m) {
    std::this_thread::sleep_until(windowStart + interval * long(m));
    const p2p::Bytes data = mirl::sim::chatPayload(m, random);
    auto published = nodes[publishers[m]]->pubsub->publish(mirl::sim::kTopic, data);
    if (!published.ok()) fail("publish: " + published.message());
  }
  const auto windowEnd = windowStart + interval * long(options.messages) + options.settle;
  std::this_thread::sleep_until(windowEnd);
  run.cores = (processCpuSeconds() - cpuStart) /
              std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
  if (relay) run.relay = relay->lateness();

  Figures& figures = run.figures;
  double duplicates = 0;
  double meshes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    duplicates += double(duplicatesOf(*nodes[i]) - before[i]);
    meshes += double(meshSizeOf(*nodes[i]));
  }
  std::vector<Arrival> seen;
  {
    std::lock_guard lock(mutex);
    seen = arrivals;
  }
  std::sort(seen.begin(), seen.end(),
            [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  // Hops: the publisher's own delivery is 0, each other is its sender's + 1.
  std::map<std::string, std::map<std::size_t, int>> hops;
  std::map<std::string, std::chrono::steady_clock::time_point> published;
  std::size_t delivered = 0;
  double hopSum = 0;
  double latencySum = 0;
  for (const auto& arrival : seen) {
    auto& ofMessage = hops[arrival.message];
    const std::size_t sender = indexOf.at(arrival.from);
    if (sender == arrival.node) {
      // The author's own delivery: the message is signed and on its way.
      ofMessage[arrival.node] = 0;
      published[arrival.message] = arrival.at;
      continue;
    }
    if (auto start = published.find(arrival.message); start != published.end()) {
      latencySum += std::chrono::duration<double, std::milli>(arrival.at - start->second).count();
    }
    auto senderHops = ofMessage.find(sender);
    const int hop = senderHops == ofMessage.end() ? 1 : senderHops->second + 1;
    ofMessage[arrival.node] = hop;
    ++delivered;
    hopSum += hop;
    figures.maxHops = std::max<double>(figures.maxHops, hop);
  }
  const double expected = double(options.messages) * double(count - 1);
  figures.delivery = double(delivered) / expected;
  figures.meanHops = delivered == 0 ? 0 : hopSum / double(delivered);
  figures.meanLatencyMs = delivered == 0 ? 0 : latencySum / double(delivered);
  figures.duplicates = duplicates / double(count) / double(options.messages);
  figures.meanMesh = meshes / double(count);
  nodes.clear();  // before the relay: their connections close through it
  return run;
}

Figures runSimulated(std::size_t count, const mirl::sim::Edges& edges,
                     const std::vector<NodeIndex>& publishers, const Options& options,
                     const mirl::sim::LinkModel& links, double verifyUs, double signUs,
                     double jitterUs) {
  mirl::sim::GossipScenario scenario;
  scenario.nodes = count;
  scenario.edges = edges;
  scenario.publishers = publishers;
  scenario.messages = publishers.size();
  scenario.interval = std::chrono::milliseconds(options.intervalMs);
  scenario.warmup = options.warmup;
  scenario.settle = options.settle;
  scenario.network.links = links;
  scenario.network.seed = kSeed;
  scenario.network.verifyCost = std::chrono::nanoseconds(static_cast<long>(verifyUs * 1000));
  scenario.network.signCost = std::chrono::nanoseconds(static_cast<long>(signUs * 1000));
  scenario.network.processingJitter = std::chrono::nanoseconds(static_cast<long>(jitterUs * 1000));
  const auto report = mirl::sim::runGossip(scenario);
  return {report.latencyMs.mean,
          report.ratio(),
          report.hops.mean,
          report.hops.max,
          report.duplicatesPerMessagePerNode,
          report.meshSize.mean};
}

// Where the first copies would come from if every node forwarded each
// message at once to all its peers and took no time to do so: the fastest
// path over the links (Dijkstra on the one-way delays) from each publisher
// to each node. Its hops and latency are the floor both runs stand on.
Figures fastestPaths(std::size_t count, const mirl::sim::Edges& edges,
                     const std::vector<NodeIndex>& publishers, const mirl::sim::Links& links) {
  std::vector<std::vector<NodeIndex>> peers(count);
  for (const auto& [a, b] : edges) {
    peers[a].push_back(b);
    peers[b].push_back(a);
  }
  Figures figures;
  double hopSum = 0, latencySum = 0, reached = 0;
  for (const NodeIndex source : publishers) {
    std::vector<double> delay(count, 1e300);
    std::vector<int> hops(count, 0);
    using Entry = std::pair<double, NodeIndex>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> next;
    delay[source] = 0;
    next.push({0, source});
    while (!next.empty()) {
      const auto [at, node] = next.top();
      next.pop();
      if (at > delay[node]) continue;
      for (const NodeIndex peer : peers[node]) {
        const double arrives = at + mirl::sim::millis(links.oneWay(node, peer));
        if (arrives >= delay[peer]) continue;
        delay[peer] = arrives;
        hops[peer] = hops[node] + 1;
        next.push({arrives, peer});
      }
    }
    for (NodeIndex node = 0; node < count; ++node) {
      if (node == source || delay[node] >= 1e300) continue;
      ++reached;
      hopSum += hops[node];
      latencySum += delay[node];
      figures.maxHops = std::max<double>(figures.maxHops, hops[node]);
    }
  }
  figures.delivery = reached / (double(publishers.size()) * double(count - 1));
  figures.meanHops = reached == 0 ? 0 : hopSum / reached;
  figures.meanLatencyMs = reached == 0 ? 0 : latencySum / reached;
  return figures;
}

bool agree(const Figures& real, const Figures& simulated) {
  return std::abs(real.delivery - simulated.delivery) <= kDeliveryTolerance &&
         std::abs(real.meanHops - simulated.meanHops) <= kHopTolerance &&
         std::abs(real.duplicates - simulated.duplicates) <=
             kDuplicateTolerance * std::max(real.duplicates, 1e-9);
}

void printRow(std::size_t count, std::size_t links, const std::string& name, const Figures& f) {
  std::printf("| %zu | %zu | %s | %.4f | %.2f | %.0f | %.2f | %.1f | %.2f |\n", count, links,
              name.c_str(), f.delivery, f.meanHops, f.maxHops, f.duplicates, f.meanMesh,
              f.meanLatencyMs);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--nodes") {
      options.nodes.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        options.nodes.push_back(std::strtoul(item.c_str(), nullptr, 10));
      }
    } else if (name == "--messages") {
      options.messages = std::strtoul(value.c_str(), nullptr, 10);
    } else if (name == "--interval-ms") {
      options.intervalMs = std::atoi(value.c_str());
    } else if (name == "--dials") {
      options.dials = std::strtoul(value.c_str(), nullptr, 10);
    } else if (name == "--links") {
      if (value != "delayed" && value != "loopback") fail("--links: delayed or loopback");
      options.loopback = value == "loopback";
    } else {
      fail("unknown option " + name);
    }
  }
  if (options.loopback) {  // as the loopback comparison always ran
    options.warmup = 5s;
    options.settle = 4s;
  }
  if (options.intervalMs <= 0) options.intervalMs = options.loopback ? 200 : 1000;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto [verifyUs, signUs] = mirl::sim::measureSignatureCosts(1.0);
  mirl::sim::LinkModel wide;  // the simulator's default: RTT 10 to 300 ms
  mirl::sim::LinkModel loopback;
  loopback.rttMin = 100us;  // about 50 us each way through the kernel and both stacks
  loopback.rttMax = 100us;
  const mirl::sim::Links delays(wide, kSeed);

  std::printf("signature costs (CPU time, this machine): verify %.1f us, sign %.1f us\n", verifyUs,
              signUs);
  if (options.loopback) {
    std::printf("links: real nodes dial each other directly on 127.0.0.1; simulated RTT 0.1 ms\n");
  } else {
    std::printf(
        "links: RTT per pair of nodes uniform %.0f to %.0f ms (seed %llu), the same in "
        "both runs: real connections through a relay on 127.0.0.1 that delays each "
        "chunk by RTT / 2 each way; simulated on the same links, no jitter\n",
        mirl::sim::millis(wide.rttMin), mirl::sim::millis(wide.rttMax),
        static_cast<unsigned long long>(kSeed));
  }
  std::printf(
      "timeline: every connection up, %lld s warm-up, %zu messages one every %d ms, "
      "%lld s settle; graph: each node dials %zu others (seed %llu)\n",
      static_cast<long long>(options.warmup.count()), options.messages, options.intervalMs,
      static_cast<long long>(options.settle.count()), options.dials,
      static_cast<unsigned long long>(kSeed));
  std::printf("tolerances: delivery %.2f, mean hops %.1f hop, duplicates %.0f %%\n\n",
              kDeliveryTolerance, kHopTolerance, kDuplicateTolerance * 100);
  std::printf(
      "| nodes | links | run | delivery | mean hops | max hops | duplicates / message / "
      "node | mean mesh | mean latency ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  bool allAgree = true;
  std::vector<std::string> notes;
  for (std::size_t count : options.nodes) {
    const auto edges = mirl::sim::randomGraph(count, options.dials, kSeed);
    std::mt19937_64 pick(42);
    std::vector<NodeIndex> publishers;
    for (std::size_t m = 0; m < options.messages; ++m) {
      publishers.push_back(static_cast<NodeIndex>(pick() % count));
    }
    const RealRun real =
        runReal(count, edges, publishers, options, options.loopback ? nullptr : &delays);
    const Figures& measured = real.figures;
    char note[320];
    std::snprintf(note, sizeof note,
                  "%zu nodes, real run: connections up in %.1f s; CPU %.2f cores during the window",
                  count, real.connectSeconds, real.cores);
    std::string line = note;
    bool asModelled = true;
    if (!options.loopback) {
      // The relay's thread held up by the machine's other load makes the
      // real links slower than the modelled ones: the run then proves nothing.
      double oneWaySum = 0;
      for (const auto& [a, b] : edges) oneWaySum += mirl::sim::millis(delays.oneWay(a, b));
      const double meanOneWay = oneWaySum / double(edges.size());
      asModelled = real.relay.meanMs <= kRelayLatenessShare * meanOneWay;
      std::snprintf(note, sizeof note,
                    "; relay late by %.2f ms mean, %.1f ms max (%llu chunks) against a mean "
                    "one-way delay of %.1f ms: %s",
                    real.relay.meanMs, real.relay.maxMs,
                    static_cast<unsigned long long>(real.relay.chunks), meanOneWay,
                    asModelled ? "links as modelled"
                               : "**links slower than modelled, real figures not valid**");
      line += note;
    }
    notes.push_back(line);
    printRow(count, edges.size(), "real", measured);
    bool ok = false;
    if (options.loopback) {
      // On loopback a hop costs what the nodes' threads wait for the two
      // shared cores, not a link delay: the simulator is given that wait as
      // jitter, taken from the real run's time per hop (its latency, not
      // its hops).
      const double perHopUs =
          measured.meanHops > 0 ? measured.meanLatencyMs * 1000 / measured.meanHops : 0;
      const double jitterUs = std::max(0.0, 2 * (perHopUs - 50 - verifyUs));
      const Figures plain =
          runSimulated(count, edges, publishers, options, loopback, verifyUs, signUs, 0);
      const Figures loaded =
          runSimulated(count, edges, publishers, options, loopback, verifyUs, signUs, jitterUs);
      printRow(count, edges.size(), "simulated, no jitter", plain);
      printRow(count, edges.size(), "simulated, jitter " + std::to_string(int(jitterUs)) + " us",
               loaded);
      ok = agree(measured, loaded);
      std::printf("| %zu | | real and jittered simulation agree | %s | | | | | |\n", count,
                  ok ? "yes" : "**no**");
    } else {
      const Figures simulated =
          runSimulated(count, edges, publishers, options, wide, verifyUs, signUs, 0);
      printRow(count, edges.size(), "simulated", simulated);
      const Figures floor = fastestPaths(count, edges, publishers, delays);
      std::printf(
          "| %zu | %zu | fastest paths over the links (reference) | %.4f | %.2f | %.0f | "
          "- | - | %.2f |\n",
          count, edges.size(), floor.delivery, floor.meanHops, floor.maxHops, floor.meanLatencyMs);
      ok = agree(measured, simulated);
      std::printf("| %zu | | real and simulation agree | %s | | | | | |\n", count,
                  !asModelled ? "not judged: the relay was late"
                  : ok        ? "yes"
                              : "**no**");
      ok = ok && asModelled;
    }
    allAgree = allAgree && ok;
    std::fflush(stdout);
  }
  std::printf("\n");
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  return allAgree ? 0 : 1;
}
