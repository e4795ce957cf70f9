// Entry of mirl-p2p-node: the start-up sequence, strictly in order, then the
// mode. Every step that cannot be done without aborts the process (status 2).
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "startup/abort.hpp"
#include "startup/config.hpp"
#include "startup/console_write.hpp"
#include "startup/globals.hpp"
#include "startup/logger.hpp"
#include "startup/node_key.hpp"
#include "startup/options.hpp"
#include "startup/public_ip.hpp"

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

  // Step 7: the main log; its file opens with the first line.
  setupMainLog();

  // Steps 8-10: what this run works with.
  logger.debug("Start mirl p2p node\n");
  if (!options.client) {
    logger.debug("Mirl server path is " + mirlServerPath + "\n");
    logger.debug("Mirl Explorer server is " + explorerServer + "\n");
  }
  logger.debug("Log folder path is " + logFolderPath + "\n");
  logger.debug("Node key folder path is " + nodeKeyFolderPath + "\n");

  // Step 11: the node context, cancelled on every way out of main.
  std::stop_source nodeContext;
  setAbortHook([&nodeContext] { nodeContext.request_stop(); });
  struct CancelOnExit {
    std::stop_source& context;
    ~CancelOnExit() { context.request_stop(); }
  } cancelOnExit{nodeContext};

  // Step 12: the public address, learnt once (the body's bytes, unchanged).
  publicIP = getPublicIP();
  logger.info("Current IP is " + publicIP + "\n");

  // Step 13: the node's identity, created on the first run.
  const p2p::PrivateKey nodeKey = getPrivateKey();

  // The network stretch (host, topic, dispatcher, own address, -d) and the
  // modes are not part of this build yet: say so plainly rather than pose as
  // a running node.
  (void)nodeKey;
  abortStartup("mirl-p2p-node: this build ends after loading the node key; the network is not built in yet");
}
