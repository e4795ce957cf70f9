// The node's configuration file: read once at start-up, before the main log
// exists, so every problem is told on standard output before the abort.
//
//   [server]   path       folder of the mirl_server program (service mode)
//              sourcePort TCP listen port, an integer literal
//   [explorer] server     base URL of the explorer service (service mode)
//   [log]      path       folder of the log files ("~" expanded)
//   [nodeKey]  path       folder of the node key file ("~" expanded)
//   [metrics]  listen     HOST:PORT of the metrics endpoint; optional, empty
//                         or absent: no endpoint
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "p2p/common/result.hpp"
#include "startup/listen_endpoint.hpp"

namespace mirl {

struct ConfigSettings {
  std::string mirlServerPath;  // empty in client mode
  std::string explorerServer;  // empty in client mode
  std::int64_t sourcePort = 0;
  std::string logFolderPath;
  std::string nodeKeyFolderPath;
  std::optional<ListenEndpoint> metricsListen;  // none: no metrics endpoint
};

// Why start-up cannot go on: the message for standard output, then the text
// the process aborts with.
struct ConfigProblem {
  std::string userMessage;
  std::string errorText;
};

using ConfigOutcome = std::variant<ConfigSettings, ConfigProblem>;

// Reads and checks the file at `fileLocation` in the order users are told
// about problems: the file itself, then (service mode) the server folder and
// the explorer URL, the port, the log folder, the node key folder, the
// metrics endpoint's address (when one is set). Only the
// first problem is returned.
ConfigOutcome readConfig(const std::string& fileLocation, bool clientMode);

// A problem only when the system says the path does not exist; a path whose
// status cannot be read for another reason passes, its use fails later.
std::optional<ConfigProblem> findMissingPath(const std::string& pathStr);

// The home directory that the user database records for `uid`.
p2p::Result<std::string> lookupHomeDirectory(uid_t uid);
// The same for the real user id of the process, looked up once.
const p2p::Result<std::string>& homeDirectory();

// "~" gives `home`, "~/rest" gives home and rest joined and cleaned; any
// other path (also "~user/...") is returned unchanged.
std::string expandHomePrefix(std::string_view path, std::string_view home);
bool needsHomeDirectory(std::string_view path);
// expandHomePrefix with the process's home directory, which is asked for only
// when the path needs it.
p2p::Result<std::string> expandFilePath(std::string_view path);

// The start-up entry points: on a problem they write its message to standard
// output and abort the process with exit status 2.
void loadConfig(bool clientMode);  // reads configFileLocation, fills the settings globals
void checkPath(const std::string& pathStr);
std::string normalizeFilePath(std::string_view anyFilePath);

}  // namespace mirl
