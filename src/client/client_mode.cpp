/*
 * Looks up one app node: it registers the content of the app-id file, publishes a request for it,
 * sleeps, then prints the address the response table holds. This thread only sleeps meanwhile, so
 * responses have to be recorded on another one.
 */
#include "client/client_mode.hpp"

#include <thread>

#include "client/request_app_response.hpp"
#include "startup/console_write.hpp"
#include "startup/logger.hpp"

namespace mirl {

void clientMode(HostFacade& host, PubsubFacade& ps, const std::string& appIdPath) {
  clientModeWithWaits(host, ps, appIdPath, ClientWaits{});
}

void clientModeWithWaits(HostFacade& host, PubsubFacade& ps, const std::string& appIdPath,
                         ClientWaits waits) {
  auto appDat = readAppIdFile(appIdPath);
  if (!appDat) {
    const std::string failure = "Fail to read appId from " + appIdPath + "\n";
    logger.error(failure);
    writeStdout(failure);
    return;
  }
  // Must come before the request, because updateRequestAppResponse drops responses whose app id
  // has no entry yet.
  addMonitorForAppID(*appDat);
  std::this_thread::sleep_for(waits.beforeRequest);

  // Reads the file again: the request carries what it holds now, while the
  // registration stays under the first content's key.
  sendAppIDRequest(ps, host.peerId(), appIdPath);

  const std::string waiting = "Wait for the result for 20s\n";
  logger.info(waiting);
  writeStdout(waiting);
  std::this_thread::sleep_for(waits.forResponses);
  logger.info("Timer is fired.\n");

  // Without a response this is still the empty record, and nothing follows "IP Address is ".
  const AppResponse lastResponse = getRequestAppResponse(*appDat);
  const std::string result = "IP Address is " + lastResponse.IP + "\n";
  logger.info(result);
  writeStdout(result);
}

}  // namespace mirl
