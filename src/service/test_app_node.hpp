// The app-node responder: runs the server program on a requested app
// identifier and publishes its answer.
#pragma once

#include <string>

#include "network/pubsub.hpp"

namespace mirl {

inline constexpr std::string_view mirlServerBinaryName = "mirl_server";

void pubsubRequestAppIDHandle(const p2p::Bytes& id, const RequestAppNode& msg, PubsubFacade& ps,
                              const std::string& publicIP, const std::string& mirlServerPath);

}  // namespace mirl
