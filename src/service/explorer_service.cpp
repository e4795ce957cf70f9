/*
 * Reports this node's peer ID and public address to the explorer once at start and then on each
 * tick of an hourly schedule, until the stop token is triggered.
 */
#include "service/explorer_service.hpp"

#include "network/peer_text.hpp"
#include "service/explorer_client.hpp"
#include "service/periodic_ticker.hpp"
#include "startup/globals.hpp"
#include "startup/logger.hpp"

namespace mirl {

void exploreServiceLoop(std::stop_token ctx, p2p::HostFacade& host) {
  exploreServiceLoopFor(std::move(ctx), peerIdBase58(host.peerId()), std::chrono::hours(1));
}

void exploreServiceLoopFor(std::stop_token ctx, const std::string& hostID,
                           std::chrono::milliseconds period) {
  logger.debug("Start explorer service loop\n");
  PeriodicTicker ticker(period);
  // The body comes before the first wait, so one report goes out even when `ctx` is already
  // stopped.
  do {
    logger.debug("Start sending explorer request\n");
    sendExplorerRequest(hostID, publicIP);
    logger.debug("Complete sending explorer request\n");
  } while (ticker.waitTick(ctx));
  logger.debug("Explorer service halting\n");
}

}  // namespace mirl
