// Reporting this node's public address and peer ID to the explorer service.
#pragma once

#include <stop_token>

#include "p2p/host/host_facade.hpp"

namespace mirl {

void exploreServiceLoop(std::stop_token ctx, p2p::HostFacade& host);

}  // namespace mirl
