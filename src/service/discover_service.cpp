/*
 * Keeps this node and the others on the topic connected through a two-step exchange. The loop
 * publishes DISCOVER_NODE; a node that receives it connects to the sender and then publishes
 * DISCOVER_NODE_RESPONSE; a node that receives that connects and sends nothing, which ends the
 * exchange. Both senders build their body with ownNodeInfo, and both handlers share
 * connectToAnnouncedNode.
 */
#include "service/discover_service.hpp"

#include <thread>

#include "network/connect.hpp"
#include "network/peer_text.hpp"
#include "service/periodic_ticker.hpp"
#include "startup/globals.hpp"
#include "service/service_counters.hpp"
#include "startup/logger.hpp"

namespace mirl {

namespace {

NodeInfo ownNodeInfo(const p2p::PeerId& id, const std::string& ip, const std::string& portStr) {
  // Designated initialisers must follow declaration order, so id comes before iP although iP has
  // the lower field number. All three fields are required by the encoder; an empty string still
  // counts as set.
  return NodeInfo{.id = peerIdBase58(id), .iP = ip, .port = portStr};
}

// False only when encoding failed (then the caller logs nothing); a failed
// publish is reported and still counts as sent.
bool publishNodeInfo(PubsubFacade& ps, const Request& request) {
  return publishReportingErrors(ps, request, WhenStopping::kAbandon) != Publication::kNotEncoded;
}

// The common part of both handlers: connect to the node named in `msg`, then
// log how many peers the host has.
void connectToAnnouncedNode(std::stop_token ctx, const NodeInfo& msg, HostFacade& host,
                            std::string_view greeting, std::string_view where) {
  const std::string id = msg.id.value_or("");
  const std::string ip = msg.iP.value_or("");
  const std::string port = msg.port.value_or("");
  logger.debug(std::string(greeting) + id + " with " + ip + ":" + port + std::string(where));
  const std::string dest = getNodeString(ip, port, id);
  if (logger.enabled(LogLevel::trace)) logger.trace("Dest string is " + dest + "\n");
  // Counted before the connect, so the number is of attempts, failed ones included.
  bump(serviceCounters().discoveryConnects);
  // May hold the calling thread while the peer does not answer. No outcome is read here, so the
  // peer count below is logged after a failed connect too.
  connectToTarget(ctx, host, dest);
  logger.debug("Connected Peer Number is " + std::to_string(host.connectedPeerCount()) + "\n");
}

}  // namespace

void discoverServiceLoop(std::stop_token ctx, HostFacade& host, PubsubFacade& ps) {
  discoverServiceLoopWithTiming(std::move(ctx), host, ps, DiscoverTiming{});
}

void discoverServiceLoopWithTiming(std::stop_token ctx, HostFacade& host, PubsubFacade& ps,
                                   DiscoverTiming timing) {
  // Aborts the process when the file cannot be opened; closed when the loop ends.
  const std::unique_ptr<Logger> discoverLog = openDiscoverLog();
  // Deliberately deaf to ctx: the first announcement waits for the topic mesh.
  std::this_thread::sleep_for(timing.firstAnnouncement);
  discoverLog->debug("Start discover service loop");
  PeriodicTicker ticker(timing.period);
  // The body runs before ctx is first looked at, so a stop requested during the sleep is still
  // followed by one announcement.
  do {
    discoverLog->debug("Start discover node query");
    sendDiscoverNodeRequest(ps, host.peerId(), publicIP, portStr());
    discoverLog->debug("Complete discover node query");
  } while (ticker.waitTick(ctx));
  discoverLog->debug("Discover service halting");
}

void sendDiscoverNodeRequest(PubsubFacade& ps, const p2p::PeerId& id, const std::string& ip,
                             const std::string& portStr) {
  // The kind and the body have to be kept in step by hand: encoding checks required fields, not
  // that discoverNode belongs to DISCOVER_NODE.
  const Request request{.type = DISCOVER_NODE, .discoverNode = ownNodeInfo(id, ip, portStr)};
  if (publishNodeInfo(ps, request)) {
    logger.info("Sending out discover request\n");
    bump(serviceCounters().announcementsSent);
  }
}

void sendDiscoverNodeResponse(PubsubFacade& ps, const p2p::PeerId& id, const std::string& ip,
                              const std::string& portStr) {
  const Request request{.type = DISCOVER_NODE_RESPONSE,
                        .discoverNodeResponse = ownNodeInfo(id, ip, portStr)};
  if (publishNodeInfo(ps, request)) {
    logger.debug("Sending out discover response\n");
    bump(serviceCounters().answersSent);
  }
}

void pubsubResponseDiscoverNode(std::stop_token ctx, const p2p::Bytes&, const NodeInfo& msg,
                                PubsubFacade& ps, HostFacade& host) {
  bump(serviceCounters().announcementsReceived);
  connectToAnnouncedNode(ctx, msg, host, "A new node ", " joined network.\n");
  // Sent after the connect returns, whether or not it succeeded, so a slow connect delays the
  // answer.
  sendDiscoverNodeResponse(ps, host.peerId(), publicIP, portStr());
}

// Must not publish an answer of its own: every node sees the answers on the topic, and answering
// them would never end.
void pubsubResponseDiscoverNodeResponse(std::stop_token ctx, const p2p::Bytes&, const NodeInfo& msg,
                                        HostFacade& host) {
  bump(serviceCounters().answersReceived);
  connectToAnnouncedNode(ctx, msg, host, "There is a node ", " on the network.\n");
}

}  // namespace mirl
