// The scenario tables as netsim prints them (Markdown, ready for the docs).
#pragma once

#include <vector>

#include "sim/scenarios.hpp"

namespace mirl::sim {

// What a node's signature work is charged: measured on this machine at the
// start of the run unless given.
struct Costs {
  double verifyUs = 0;
  double signUs = 0;
  bool measured = true;
};

void printGossip(const GossipScenario& scenario, const Costs& costs, const GossipReport& report);
void printDiscovery(const DiscoveryScenario& scenario, const Costs& costs,
                    const DiscoveryReport& report);
void printDht(const DhtScenario& scenario, const std::vector<DhtReport>& reports);

}  // namespace mirl::sim
