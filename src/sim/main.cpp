// netsim: the network's behaviour at 1,000 and 10,000 nodes, in virtual
// time, with our own router, routing table and lookup.
//
//   netsim gossip    [--nodes 1000] [--messages 100] [--interval-ms 100] [--dials 10]
//                    [--leaving 0.1] [--joining 0.1] [--silent 0.2]
//   netsim discovery [--nodes 1000] [--answers 0 (all)]
//   netsim dht       [--nodes 1000] [--lookups 300] [--gone 0.2]
// Common: [--seed 1] [--rtt-min-ms 10] [--rtt-max-ms 300] [--loss 0]
//         [--bandwidth-kbps 0 (unlimited)] [--verify-us measured] [--sign-us measured]
//         [--flood-publish 1 (0: own messages to the mesh only)] [--d-high 8]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "sim/report.hpp"
#include "sim/scenarios.hpp"

namespace {

using namespace mirl::sim;

// Option values by name without the leading dashes. Each value is held as a double, so callers
// convert to counts, durations or flags themselves and supply the default where they read it.
struct Args {
  std::string command;
  std::map<std::string, double> values;
  double get(const std::string& name, double fallback) const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
  }
  bool has(const std::string& name) const { return values.contains(name); }
};

// Accepts a command word followed by strict name and value pairs. A trailing name without a value,
// or text left over after the number as in "10ms", rejects the whole command line. When an option
// is repeated, its last value wins.
bool parse(int argc, char** argv, Args& args) {
  if (argc < 2) return false;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return false;
    char* end = nullptr;
    const double value = std::strtod(argv[++i], &end);
    if (end == nullptr || *end != '\0') return false;
    args.values[name.substr(2)] = value;
  }
  return true;
}

LinkModel links(const Args& args) {
  LinkModel model;
  model.rttMin = std::chrono::microseconds(static_cast<long>(args.get("rtt-min-ms", 10) * 1000));
  model.rttMax = std::chrono::microseconds(static_cast<long>(args.get("rtt-max-ms", 300) * 1000));
  model.loss = args.get("loss", 0);
  model.bytesPerSecond = args.get("bandwidth-kbps", 0) * 1000 / 8;
  return model;
}

// The one-second benchmark is skipped only when both costs are given, which also makes the charged
// costs independent of the machine. With just one given the benchmark still runs, and the given
// value replaces its measured counterpart.
Costs costs(const Args& args) {
  Costs measured;
  if (args.has("verify-us") && args.has("sign-us")) {
    measured.verifyUs = args.get("verify-us", 80);
    measured.signUs = args.get("sign-us", 30);
    measured.measured = false;
  } else {
    const auto [verify, sign] = measureSignatureCosts(1.0);
    measured.verifyUs = args.get("verify-us", verify);
    measured.signUs = args.get("sign-us", sign);
  }
  return measured;
}

GossipConfig gossipConfig(const Args& args, const Costs& c) {
  GossipConfig config;
  config.links = links(args);
  config.seed = static_cast<std::uint64_t>(args.get("seed", 1));
  // Nanoseconds keep the fraction of a microsecond cost: 80.5 us is charged as 80,500 ns.
  config.verifyCost = std::chrono::nanoseconds(static_cast<long>(c.verifyUs * 1000));
  config.signCost = std::chrono::nanoseconds(static_cast<long>(c.signUs * 1000));
  config.router.floodPublish = args.get("flood-publish", 1) != 0;
  // The fallback is the router's own default, so leaving the option out changes nothing.
  config.router.dHigh =
      static_cast<std::size_t>(args.get("d-high", static_cast<double>(config.router.dHigh)));
  return config;
}

// Linux reports ru_maxrss in KiB, hence the single division by 1024. It is a high-water mark and
// does not fall when memory is freed.
double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int usage() {
  std::fprintf(stderr,
               "usage: netsim gossip|discovery|dht [--name value]...\n"
               "  see the top of src/sim/main.cpp and docs/scaling.md\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) return usage();
  const auto sizeArg = [&](const char* name, double fallback) {
    return static_cast<std::size_t>(args.get(name, fallback));
  };
  if (args.command == "gossip") {
    // Costs come first because gossipConfig turns them into the per-node signing and verification
    // charges, and the printed table takes them too.
    const Costs c = costs(args);
    GossipScenario scenario;
    scenario.nodes = sizeArg("nodes", 1000);
    scenario.messages = sizeArg("messages", 100);
    scenario.dials = sizeArg("dials", 10);
    scenario.interval = std::chrono::microseconds(static_cast<long>(args.get("interval-ms", 100) * 1000));
    scenario.leaving = args.get("leaving", 0);
    scenario.joining = args.get("joining", 0);
    scenario.silent = args.get("silent", 0);
    scenario.network = gossipConfig(args, c);
    // The simulation runs while the arguments are evaluated, so it has finished before any of the
    // table is printed.
    printGossip(scenario, c, runGossip(scenario));
  } else if (args.command == "discovery") {
    const Costs c = costs(args);
    DiscoveryScenario scenario;
    scenario.nodes = sizeArg("nodes", 1000);
    scenario.answers = sizeArg("answers", 0);
    scenario.dials = sizeArg("dials", 10);
    scenario.network = gossipConfig(args, c);
    printDiscovery(scenario, c, runDiscovery(scenario));
  } else if (args.command == "dht") {
    DhtScenario scenario;
    scenario.nodes = sizeArg("nodes", 1000);
    scenario.lookups = sizeArg("lookups", 300);
    // This scenario takes only the link model and the seed; no signature costs are measured or
    // charged.
    scenario.network.links = links(args);
    scenario.network.seed = static_cast<std::uint64_t>(args.get("seed", 1));
    std::vector<DhtReport> reports;
    // Runs twice on the same settings: first with no nodes gone as the baseline, then with the
    // requested share. The reports keep that order for the table.
    for (double gone : {0.0, args.get("gone", 0.2)}) {
      scenario.gone = gone;
      reports.push_back(runDht(scenario));
    }
    printDht(scenario, reports);
  } else {
    return usage();
  }
  // The peak is for the whole process, so for dht it spans both runs.
  std::printf("peak memory %.0f MiB\n", peakMiB());
  return 0;
}
