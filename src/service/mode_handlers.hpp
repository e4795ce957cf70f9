// The dispatcher's handlers of each mode: which message kinds a node acts on.
#pragma once

#include "network/pubsub.hpp"
#include "service/discovery_worker.hpp"

namespace mirl {

// Every kind: chat and nicknames printed, app-node requests answered,
// app-node responses recorded, discovery messages handed to `discovery`.
DispatchHandlers serviceModeHandlers(DiscoveryWorker& discovery);

// As in service mode, except that discovery messages are skipped (with a
// Debug line each): a client does not connect to the nodes that announce.
DispatchHandlers clientModeHandlers();

}  // namespace mirl
