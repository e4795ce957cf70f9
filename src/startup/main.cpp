// Entry of mirl-p2p-node: the start-up sequence, strictly in order, then the
// mode. Every step that cannot be done without aborts the process (status 2).
#include <signal.h>

#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "client/client_mode.hpp"
#include "metrics/node_endpoint.hpp"
#include "network/connect.hpp"
#include "network/host_assembly.hpp"
#include "network/peer_text.hpp"
#include "network/pubsub.hpp"
#include "p2p/common/thread_name.hpp"
#include "service/discovery_worker.hpp"
#include "service/mode_handlers.hpp"
#include "service/service.hpp"
#include "service/systemd_reports.hpp"
#include "startup/abort.hpp"
#include "startup/config.hpp"
#include "startup/console_write.hpp"
#include "startup/globals.hpp"
#include "startup/logger.hpp"
#include "startup/node_key.hpp"
#include "startup/open_files.hpp"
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

  // A file over the process's size limit (RLIMIT_FSIZE) must fail its write
  // like a full disk, which the logs report and survive, instead of killing
  // the node with SIGXFSZ.
  ::signal(SIGXFSZ, SIG_IGN);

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

  // One descriptor per peer connection: take all the operating system allows.
  // A node that cannot still runs, with fewer peers.
  if (const std::string refused = raiseOpenFileLimit(); !refused.empty()) {
    logger.warning(refused + "\n");
  }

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

  // Step 14: the host, listening on the configured port of every IPv4 interface.
  auto hostConfig = nodeHostConfig(nodeKey, sourcePort);
  if (!hostConfig) abortStartup(hostConfig.message());
  auto madeHost = p2p::HostFacade::start(std::move(*hostConfig));
  if (!madeHost) abortStartup(madeHost.message());
  // The facades are never destroyed: tasks that are not waited for still
  // hold them when the process ends.
  p2p::HostFacade& host = *madeHost->release();
  // The DHT, the host's peer routing; kept for the refresh of step 21.
  auto dht = newDHT(host);
  if (!dht) abortStartup(dht.message());
  // AutoNAT decides the DHT's mode; kept, like the DHT, for the whole run.
  auto autonat = startAutonatClient(host);
  if (!autonat) abortStartup(autonat.message());

  // Steps 15-16: the gossip router and the node's one topic.
  auto madePubsub = p2p::pubsub::PubsubFacade::start(host);
  if (!madePubsub) abortStartup(madePubsub.message());
  p2p::pubsub::PubsubFacade& ps = *madePubsub->release();
  auto subscribed = ps.subscribe(std::string(kTopicName));
  if (!subscribed) abortStartup(subscribed.message());
  p2p::pubsub::TopicSubscription& sub = *subscribed->release();
  // The operator's endpoint, when [metrics] listen asks for one.
  if (metricsListen) startMetricsEndpoint(*metricsListen, host, ps, *dht);

  // Step 17: the dispatcher, with the values of this moment and the handlers
  // of the mode. Discovery's worker is never destroyed, like the facades.
  const DispatchHandlers handlers = options.client
                                        ? clientModeHandlers()
                                        : serviceModeHandlers(*new DiscoveryWorker());
  std::thread([ctx = nodeContext.get_token(), &sub, &ps, &host, ip = publicIP,
               serverPath = mirlServerPath, handlers] {
    p2p::nameThisThread("dispatcher");
    pubsubHandler(ctx, sub, ps, host, ip, serverPath, handlers);
  }).detach();

  // Step 18: the port the host really listens on (the OS picks it for port 0).
  auto listening = host.listenAddresses();
  if (!listening) abortStartup(listening.message());
  auto actualPort = findActualPort(*listening);
  if (!actualPort) abortStartup("was not able to find actual local port");
  setPortStr(*actualPort);

  // Step 19: the node address for the user, first on the console, then in the log.
  const std::string ownId = peerIdBase58(host.peerId());
  writeStdout("Run './mirl-p2p-node -d " + getNodeString(publicIP, portStr(), ownId) +
              "' on another console.\n");
  logger.info("Run './mirl-p2p-node -d " + getNodeString(publicIP, portStr(), ownId) +
              "' on another console.\n");
  // With $NOTIFY_SOCKET, systemd learns that the service is up (READY=1).
  if (!options.client) reportServiceReady(host);

  // Step 20: the first peer; a failure is only logged.
  if (!options.destination.empty())
    connectToTarget(nodeContext.get_token(), host, options.destination);

  // Step 21: the DHT refresh, requested without waiting.
  requestDhtRefresh(host, *dht);

  // Step 22: the mode has the main task until it is over.
  if (options.client) {
    logger.info("Enter client mode\n");
    clientMode(host, ps, options.appIdPath);
  } else {
    logger.info("Enter service mode\n");
    serviceMode(nodeContext.get_token(), host, ps);
  }

  // Step 23: no task is waited for. Ending here without destructors keeps a
  // task that still runs from meeting a destroyed host or router; console
  // and log writes are unbuffered, so nothing is lost.
  nodeContext.request_stop();
  std::_Exit(0);
}
