/*
 * Turns the configuration file into checked settings and expands paths that start with "~". The
 * work is split in two layers: the reading functions return a problem as a value and leave the
 * process running, while loadConfig, checkPath and normalizeFilePath print that problem and abort.
 * readConfig collects everything in a local ConfigSettings and stops at the first problem, so
 * loadConfig touches the settings globals only after the whole file has passed. configFileLocation
 * has to be set before loadConfig is called.
 */
#include "startup/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "startup/abort.hpp"
#include "startup/console_write.hpp"
#include "startup/globals.hpp"
#include "startup/ini.hpp"
#include "startup/int_parse.hpp"
#include "startup/paths.hpp"

namespace mirl {

namespace {

// Only the user message ends in a newline: writeStdout adds none, whereas abortStartup appends its
// own to the error text.
ConfigProblem fileProblem(const std::string& fileLocation, const std::string& error) {
  return {"Fail to read file " + fileLocation + ": " + error + "\n", error};
}

ConfigProblem homeProblem(std::string_view path, const std::string& error) {
  return {"Fail to find the home directory for path " + std::string(path) + ": " + error + "\n",
          error};
}

// A folder setting: references resolved, "~" expanded, existence checked.
std::variant<std::string, ConfigProblem> readFolder(const IniFile& file,
                                                    const std::string& fileLocation,
                                                    std::string_view section) {
  // A value that cannot be resolved is blamed on the file, a failed expansion on the path as
  // configured. The existence check must come after the expansion, since stat gives "~" no special
  // meaning.
  auto resolved = resolvedValue(file, section, "path");
  if (!resolved) return fileProblem(fileLocation, resolved.message());
  auto expanded = expandFilePath(*resolved);
  if (!expanded) return homeProblem(*resolved, expanded.message());
  if (auto missing = findMissingPath(*expanded)) return std::move(*missing);
  return std::move(*expanded);
}

}  // namespace

std::optional<ConfigProblem> findMissingPath(const std::string& pathStr) {
  // The system would only see the text before a NUL byte: a different path.
  if (pathStr.find('\0') != std::string::npos) {
    return ConfigProblem{"Path " + pathStr + " doesn't exist\n",
                         "stat " + pathStr + ": path contains a NUL byte"};
  }
  struct stat status {};
  // Only ENOENT counts as missing, so a path behind an unreadable folder (EACCES) passes. An empty
  // path also yields ENOENT and is therefore reported.
  if (::stat(pathStr.c_str(), &status) == 0 || errno != ENOENT) return std::nullopt;
  return ConfigProblem{"Path " + pathStr + " doesn't exist\n",
                       "stat " + pathStr + ": " + std::generic_category().message(ENOENT)};
}

ConfigOutcome readConfig(const std::string& fileLocation, bool clientMode) {
  if (auto missing = findMissingPath(fileLocation)) return std::move(*missing);
  auto file = loadIniFile(fileLocation);
  if (!file) return fileProblem(fileLocation, file.message());

  ConfigSettings settings;
  // Client mode neither reads nor checks these two settings, so a file without them is accepted
  // and both strings stay empty. The server path is used as resolved, with no "~" expansion.
  if (!clientMode) {
    auto serverPath = resolvedValue(*file, "server", "path");
    if (!serverPath) return fileProblem(fileLocation, serverPath.message());
    settings.mirlServerPath = std::move(*serverPath);
    if (auto missing = findMissingPath(settings.mirlServerPath)) return std::move(*missing);

    auto explorer = resolvedValue(*file, "explorer", "server");
    if (!explorer) return fileProblem(fileLocation, explorer.message());
    settings.explorerServer = std::move(*explorer);
  }

  auto portText = resolvedValue(*file, "server", "sourcePort");
  if (!portText) return fileProblem(fileLocation, portText.message());
  auto port = parseIntegerLiteral(*portText);
  if (!port) {
    return ConfigProblem{"Fail to read config for sourcePort " + port.message() + "\n",
                         port.message()};
  }
  settings.sourcePort = *port;

  auto logFolder = readFolder(*file, fileLocation, "log");
  // Returning here on a problem guarantees that the variant holds the string, so the std::get
  // below cannot throw.
  if (auto* problem = std::get_if<ConfigProblem>(&logFolder)) return std::move(*problem);
  settings.logFolderPath = std::get<std::string>(std::move(logFolder));

  auto keyFolder = readFolder(*file, fileLocation, "nodeKey");
  if (auto* problem = std::get_if<ConfigProblem>(&keyFolder)) return std::move(*problem);
  settings.nodeKeyFolderPath = std::get<std::string>(std::move(keyFolder));

  auto metricsText = resolvedValue(*file, "metrics", "listen");
  if (!metricsText) return fileProblem(fileLocation, metricsText.message());
  // Empty text leaves metricsListen unset, which means no endpoint; only non-empty text has to
  // parse.
  if (!metricsText->empty()) {
    auto endpoint = parseListenEndpoint(*metricsText);
    if (!endpoint) {
      return ConfigProblem{"Fail to read config for metrics " + endpoint.message() + "\n",
                           endpoint.message()};
    }
    settings.metricsListen = std::move(*endpoint);
  }
  return settings;
}

// getpwuid_r needs a caller-supplied buffer whose size can only be guessed, so the buffer doubles
// on ERANGE. Starting from 4096 bytes it can grow eight times to 1 MiB; ERANGE at that size is
// returned as an error, which bounds the loop.
p2p::Result<std::string> lookupHomeDirectory(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  constexpr std::size_t kMaxBuffer = 1 << 20;
  while (true) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    // getpwuid_r returns the error number itself, so errno is not consulted. A missing user is a
    // separate case: rc is 0 and found stays null.
    if (rc != 0) {
      return p2p::makeError("cannot read the user database entry of user id " +
                            std::to_string(uid) + ": " + std::generic_category().message(rc));
    }
    if (found == nullptr) {
      return p2p::makeError("user id " + std::to_string(uid) +
                            " has no entry in the user database");
    }
    // pw_dir points into the buffer, which dies with this iteration, so the text is copied out. A
    // null directory becomes an empty string, not an error.
    return std::string(entry.pw_dir != nullptr ? entry.pw_dir : "");
  }
}

// The static is initialised once, even with concurrent first callers. A failed lookup is kept as
// well and is not retried.
const p2p::Result<std::string>& homeDirectory() {
  static const p2p::Result<std::string> home = lookupHomeDirectory(::getuid());
  return home;
}

bool needsHomeDirectory(std::string_view path) {
  return path == "~" || path.starts_with("~/");
}

std::string expandHomePrefix(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  // Dropping both characters of "~/" leaves a relative rest: home "/home/a" and "~/logs" join
  // "/home/a" with "logs".
  if (path.starts_with("~/")) return joinPath(home, path.substr(2));
  return std::string(path);
}

p2p::Result<std::string> expandFilePath(std::string_view path) {
  // Returning early lets paths without "~" work even for a user id that has no entry in the user
  // database.
  if (!needsHomeDirectory(path)) return std::string(path);
  const auto& home = homeDirectory();
  if (!home) return home.error();
  return expandHomePrefix(path, *home);
}

void loadConfig(bool clientMode) {
  auto outcome = readConfig(configFileLocation, clientMode);
  // abortStartup does not return, so past this block the outcome is known to hold settings.
  if (const auto* problem = std::get_if<ConfigProblem>(&outcome)) {
    writeStdout(problem->userMessage);
    abortStartup(problem->errorText);
  }
  auto& settings = std::get<ConfigSettings>(outcome);
  // In client mode the two globals keep their earlier values instead of being overwritten with
  // empty strings.
  if (!clientMode) {
    mirlServerPath = std::move(settings.mirlServerPath);
    explorerServer = std::move(settings.explorerServer);
  }
  sourcePort = settings.sourcePort;
  logFolderPath = std::move(settings.logFolderPath);
  nodeKeyFolderPath = std::move(settings.nodeKeyFolderPath);
  metricsListen = std::move(settings.metricsListen);
}

// Takes the path literally; one that starts with "~" has to go through normalizeFilePath first.
void checkPath(const std::string& pathStr) {
  if (auto missing = findMissingPath(pathStr)) {
    writeStdout(missing->userMessage);
    abortStartup(missing->errorText);
  }
}

// Expands the home prefix only: other paths come back unchanged, and existence is left to
// checkPath.
std::string normalizeFilePath(std::string_view anyFilePath) {
  auto expanded = expandFilePath(anyFilePath);
  if (!expanded) {
    const auto problem = homeProblem(anyFilePath, expanded.message());
    writeStdout(problem.userMessage);
    abortStartup(problem.errorText);
  }
  return std::move(*expanded);
}

}  // namespace mirl
