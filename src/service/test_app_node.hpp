// The app-node responder: runs the server program on a requested app
// identifier and publishes its answer.
#pragma once

#include <string>
#include <string_view>

#include "network/pubsub.hpp"

namespace mirl {

inline constexpr std::string_view mirlServerBinaryName = "mirl_server";

void pubsubRequestAppIDHandle(const p2p::Bytes& id, const RequestAppNode& msg, PubsubFacade& ps,
                              const std::string& ownIP, const std::string& serverFolder);
// Tests the certificate at `certPath` and publishes the response, also when
// the test failed (then with an empty result).
void sendAppIDResponse(PubsubFacade& ps, const p2p::Bytes& id, const std::string& appID,
                       const std::string& ownIP, const std::string& serverFolder,
                       const std::string& certPath);
// Runs `<mirlServerPath>/mirl_server testKey <certPath>` in mirlServerPath
// (PATH lookup when the folder is empty) and returns its output without one
// trailing line feed, or "" when it could not run or did not exit with 0.
std::string testAppNode(const std::string& serverFolder, const std::string& certPath);

}  // namespace mirl
