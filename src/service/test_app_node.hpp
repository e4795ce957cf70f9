// The app-node responder: runs the server program on a requested app
// identifier and publishes its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "network/pubsub.hpp"

namespace mirl {

inline constexpr std::string_view mirlServerBinaryName = "mirl_server";
// The dispatcher handles no other message while the program runs, and the
// asking node collects answers for 15 s after its request: a test that takes
// longer is useless to it and only holds up this node's chat.
inline constexpr std::chrono::milliseconds kMirlServerTimeLimit{10'000};
// The answer is a decimal number; anything near this size is not one.
inline constexpr std::size_t kMirlServerMaxOutputBytes = 1024 * 1024;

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
// A run past kMirlServerTimeLimit or kMirlServerMaxOutputBytes is stopped
// (with everything it started), logged at Error and gives "".
std::string testAppNode(const std::string& serverFolder, const std::string& certPath);

}  // namespace mirl
