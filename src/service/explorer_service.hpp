// Reporting this node's public address and peer ID to the explorer service.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "p2p/host/host_facade.hpp"

namespace mirl {

void exploreServiceLoop(std::stop_token ctx, p2p::HostFacade& host);
// The loop for a given base58 peer ID text, reporting every `period` (tests).
void exploreServiceLoopFor(std::stop_token ctx, const std::string& hostID,
                           std::chrono::milliseconds period);

}  // namespace mirl
