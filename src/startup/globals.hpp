// Process-wide values of the node. Written once during start-up before the
// tasks that read them start; portStr is the one exception and is published
// through an atomic so that a reader sees "0" or the final text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "startup/listen_endpoint.hpp"

namespace mirl {

extern std::string configFileLocation;
extern std::string mirlServerPath;
extern std::string explorerServer;
extern std::int64_t sourcePort;
extern std::string logFolderPath;
extern std::string nodeKeyFolderPath;
extern std::string publicIP;  // byte string, initially "0.0.0.0"
extern std::optional<ListenEndpoint> metricsListen;  // [metrics] listen; none: no endpoint

// The actual listen port as decimal text; "0" until start-up learns it.
std::string portStr();
void setPortStr(std::string port);

}  // namespace mirl
