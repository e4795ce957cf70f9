// Does the simulator tell the truth? The same gossip scenario (same graph,
// same parameters, the same number of messages from random nodes) run twice:
// over our real stack (HostFacade + PubsubFacade nodes: TCP on 127.0.0.1,
// secio, yamux, one I/O thread each, all in this process) and in netsim with
// links as short as loopback. Delivery ratio, hops to the first copy and
// duplicates per message per node are compared against stated tolerances.
//
//   sim_validation_bench [--nodes 30,100] [--messages 40] [--interval-ms 200] [--dials 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/pubsub/pubsub_facade.hpp"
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

struct Options {
  std::vector<std::size_t> nodes = {30, 100};
  std::size_t messages = 40;
  int intervalMs = 200;
  std::size_t dials = 3;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sim_validation_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double meanLatencyMs = 0;
  double delivery = 0;
  double meanHops = 0;
  double maxHops = 0;
  double duplicates = 0;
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
  bool offer(const ReceivedMessage& message) override {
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

std::unique_ptr<Node> startNode() { return bench::startPubsubNode("sim_validation_bench"); }

std::uint64_t duplicatesOf(Node& node) {
  auto count = node.pubsub->inspect<std::uint64_t>(
      [](PubsubService& service) { return service.router().stats().duplicates; });
  return count.ok() ? *count : 0;
}

Figures runReal(std::size_t count, const mirl::sim::Edges& edges, const Options& options) {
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
  for (const auto& [a, b] : edges) {
    auto connected = nodes[a]->host->connect(nodes[b]->host->peerId(), {nodes[b]->address});
    if (!connected.ok()) fail("connect: " + connected.message());
  }
  // Subscriptions spread at once; the meshes settle over a few heartbeats.
  std::this_thread::sleep_for(5s);
  std::vector<std::uint64_t> before;
  for (auto& node : nodes) before.push_back(duplicatesOf(*node));

  std::mt19937_64 random(42);
  std::map<std::string, std::size_t> publisherOf;
  for (std::size_t m = 0; m < options.messages; ++m) {
    const std::size_t publisher = random() % count;
    const p2p::Bytes data = mirl::sim::chatPayload(m, random);
    auto published = nodes[publisher]->pubsub->publish(mirl::sim::kTopic, data);
    if (!published.ok()) fail("publish: " + published.message());
    std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
  }
  std::this_thread::sleep_for(4s);  // past the gossip windows

  Figures figures;
  double duplicates = 0;
  for (std::size_t i = 0; i < count; ++i) duplicates += double(duplicatesOf(*nodes[i]) - before[i]);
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
  nodes.clear();
  return figures;
}

Figures runSimulated(std::size_t count, const mirl::sim::Edges& edges, const Options& options,
                     double verifyUs, double signUs, double jitterUs) {
  mirl::sim::GossipScenario scenario;
  scenario.nodes = count;
  scenario.edges = edges;
  scenario.messages = options.messages;
  scenario.interval = std::chrono::milliseconds(options.intervalMs);
  scenario.warmup = 5s;
  scenario.settle = 4s;
  // Loopback: about 50 us each way through the kernel and both stacks.
  scenario.network.links.rttMin = 100us;
  scenario.network.links.rttMax = 100us;
  scenario.network.verifyCost = std::chrono::nanoseconds(static_cast<long>(verifyUs * 1000));
  scenario.network.signCost = std::chrono::nanoseconds(static_cast<long>(signUs * 1000));
  scenario.network.processingJitter = std::chrono::nanoseconds(static_cast<long>(jitterUs * 1000));
  const auto report = mirl::sim::runGossip(scenario);
  return {report.latencyMs.mean, report.ratio(), report.hops.mean, report.hops.max,
          report.duplicatesPerMessagePerNode};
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
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto [verifyUs, signUs] = mirl::sim::measureSignatureCosts(1.0);
  std::printf("signature costs (CPU time, this machine): verify %.1f us, sign %.1f us\n", verifyUs,
              signUs);
  std::printf("tolerances: delivery %.2f, mean hops %.1f hop, duplicates %.0f %%\n\n",
              kDeliveryTolerance, kHopTolerance, kDuplicateTolerance * 100);
  std::printf("| nodes | links | run | delivery | mean hops | max hops | duplicates / message / "
              "node | mean latency ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  bool agree = true;
  for (std::size_t count : options.nodes) {
    const auto edges = mirl::sim::randomGraph(count, options.dials, 20261217);
    const Figures real = runReal(count, edges, options);
    // On loopback a hop costs what the nodes' threads wait for the two shared
    // cores, not a link delay: the simulator is given that wait as jitter,
    // taken from the real run's time per hop (its latency, not its hops).
    const double perHopUs = real.meanHops > 0 ? real.meanLatencyMs * 1000 / real.meanHops : 0;
    const double jitterUs = std::max(0.0, 2 * (perHopUs - 50 - verifyUs));
    const Figures plain = runSimulated(count, edges, options, verifyUs, signUs, 0);
    const Figures loaded = runSimulated(count, edges, options, verifyUs, signUs, jitterUs);
    const std::string loadedName = "simulated, jitter " + std::to_string(int(jitterUs)) + " us";
    for (const auto& [name, f] : {std::pair<std::string, Figures>{"real", real},
                                  {"simulated, no jitter", plain}, {loadedName, loaded}}) {
      std::printf("| %zu | %zu | %s | %.4f | %.2f | %.0f | %.2f | %.2f |\n", count, edges.size(),
                  name.c_str(), f.delivery, f.meanHops, f.maxHops, f.duplicates, f.meanLatencyMs);
    }
    const bool ok = std::abs(real.delivery - loaded.delivery) <= kDeliveryTolerance &&
                    std::abs(real.meanHops - loaded.meanHops) <= kHopTolerance &&
                    std::abs(real.duplicates - loaded.duplicates) <=
                        kDuplicateTolerance * std::max(real.duplicates, 1e-9);
    std::printf("| %zu | | real and jittered simulation agree | %s | | | | |\n", count,
                ok ? "yes" : "**no**");
    agree = agree && ok;
    std::fflush(stdout);
  }
  return agree ? 0 : 1;
}
