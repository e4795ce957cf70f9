// Service mode: starts discovery, explorer reports and the console, and ends
// on the end of console input or on SIGINT.
#pragma once

#include <stop_token>

#include "network/pubsub.hpp"

namespace mirl {

// Returns when console input has ended; on SIGINT ends the process (status 0).
void serviceMode(std::stop_token ctx, HostFacade& host, PubsubFacade& ps);

}  // namespace mirl
