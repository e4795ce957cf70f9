// One explorer report: POST {"ip":..,"server_cert":..} to
// explorerServer + "node_info/" and log what comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace mirl {

// The whole exchange (connect, send, redirects, answer body).
inline constexpr std::chrono::milliseconds kExplorerTimeLimit{5000};
// The answer goes into one log line, which cannot hold more than 1 MiB.
inline constexpr std::size_t kMaxExplorerAnswerBytes = 1024 * 1024;

// Builds a new client, sends the report and logs the body or one Error line.
void sendExplorerRequest(const std::string& hostID, const std::string& ipText);

}  // namespace mirl
