#include "service/discovery_worker.hpp"

#include "network/connect.hpp"
#include "network/peer_text.hpp"
#include "service/discover_service.hpp"
#include "startup/logger.hpp"

namespace mirl {

std::string discoveryJobKey(DiscoveryKind kind, const NodeInfo& info) {
  std::string key(1, static_cast<char>(kind));
  // A separator before each field keeps ("ab", "c") and ("a", "bc") apart.
  for (const auto* field : {&info.id, &info.iP, &info.port}) {
    key += '\0';
    if (*field) key += **field;
  }
  return key;
}

namespace {

// A node we are connected to already: its connect ends at once, so the
// dispatcher acts on it itself rather than wake a worker thread (in the
// hourly re-announcements every node is such a node).
bool alreadyConnected(const DispatchContext& context, const NodeInfo& info) {
  return isConnectedTarget(context.host, getNodeString(info.iP.value_or(""), info.port.value_or(""),
                                                       info.id.value_or("")));
}

}  // namespace

DiscoveryWorker::DiscoveryWorker(std::size_t backlog, std::size_t threads)
    : worker_(backlog, threads, "discovery") {}

void DiscoveryWorker::announcementArrived(const DispatchContext& context, const NodeInfo& info) {
  if (alreadyConnected(context, info)) {
    pubsubResponseDiscoverNode(context.stop, context.author, info, context.ps, context.host);
    return;
  }
  // The job outlives the message: it copies what it uses.
  const bool queued = worker_.post(
      [stop = context.stop, author = context.author, info, &ps = context.ps,
       &host = context.host] { pubsubResponseDiscoverNode(stop, author, info, ps, host); },
      discoveryJobKey(DiscoveryKind::kAnnouncement, info));
  if (!queued) logger.error("Discovery is behind: announcement dropped\n");
}

void DiscoveryWorker::answerArrived(const DispatchContext& context, const NodeInfo& info) {
  if (alreadyConnected(context, info)) {
    pubsubResponseDiscoverNodeResponse(context.stop, context.author, info, context.host);
    return;
  }
  const bool queued = worker_.post(
      [stop = context.stop, author = context.author, info, &host = context.host] {
        pubsubResponseDiscoverNodeResponse(stop, author, info, host);
      },
      discoveryJobKey(DiscoveryKind::kAnswer, info));
  if (!queued) logger.error("Discovery is behind: announcement answer dropped\n");
}

}  // namespace mirl
