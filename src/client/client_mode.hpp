// Client mode: one app-node lookup, its result on standard output.
#pragma once

#include <string>

#include "network/pubsub.hpp"

namespace mirl {

void clientMode(HostFacade& host, PubsubFacade& ps, const std::string& appIdPath);

}  // namespace mirl
