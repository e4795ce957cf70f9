// Client mode: one app-node lookup, its result on standard output.
#pragma once

#include <chrono>
#include <string>

#include "network/pubsub.hpp"

namespace mirl {

// The two plain sleeps of client mode: before the request (so the topic mesh
// forms) and while responses are collected.
struct ClientWaits {
  std::chrono::milliseconds beforeRequest{std::chrono::seconds(5)};
  std::chrono::milliseconds forResponses{std::chrono::seconds(15)};
};

void clientMode(HostFacade& host, PubsubFacade& ps, const std::string& appIdPath);
// As clientMode, with other waits (tests).
void clientModeWithWaits(HostFacade& host, PubsubFacade& ps, const std::string& appIdPath,
                         ClientWaits waits);

}  // namespace mirl
