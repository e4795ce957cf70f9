// Entry of mirl-p2p-node: the start-up sequence, strictly in order, then the
// mode. Every step that cannot be done without aborts the process (status 2).
#include <string>
#include <variant>
#include <vector>

#include "startup/config.hpp"
#include "startup/console_write.hpp"
#include "startup/globals.hpp"
#include "startup/options.hpp"

int main(int argc, char** argv) {
  using namespace mirl;

  // Steps 1-2: the five options and the command line after the program name.
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parseOptions(args);
  if (const auto* exit = std::get_if<OptionsExit>(&parsed)) {
    writeStdout(exit->stdoutText);
    writeStderr(exit->stderrText);
    return exit->exitStatus;
  }
  const NodeOptions& options = std::get<NodeOptions>(parsed);

  // Step 3-4: where the configuration comes from, told in every run, -help included.
  configFileLocation = options.config;
  writeStdout("Config file location is " + configFileLocation + "\n");

  // Step 5: -help reads and creates nothing.
  if (options.help) {
    writeStdout(helpText());
    return 0;
  }

  // Step 6: settings for the chosen mode; aborts after a message on standard output.
  loadConfig(options.client);

  // TODO(start-up): step 7, the main log in logFolderPath (startup/logger.hpp).
  // TODO(start-up): steps 8-10, the Debug lines about the settings.
  // TODO(start-up): step 11, the node context, cancelled on every way out (setAbortHook).
  // TODO(start-up): step 12, publicIP from the public address lookup (startup/public_ip.hpp).
  // TODO(start-up): step 13, the node key (startup/node_key.hpp).
  // TODO(start-up): steps 14-23, host, topic, dispatcher, own address, -d, DHT, mode.

  writeStderr("mirl-p2p-node: start-up is not complete in this build\n");
  return 2;
}
