// Node discovery: announcing this node on the topic, answering others'
// announcements, and connecting to every node that announces or answers.
#pragma once

#include <stop_token>
#include <string>

#include "network/pubsub.hpp"

namespace mirl {

void discoverServiceLoop(std::stop_token ctx, HostFacade& host, PubsubFacade& ps);
void sendDiscoverNodeRequest(PubsubFacade& ps, const p2p::PeerId& id, const std::string& ip,
                             const std::string& portStr);
void sendDiscoverNodeResponse(PubsubFacade& ps, const p2p::PeerId& id, const std::string& ip,
                              const std::string& portStr);
void pubsubResponseDiscoverNode(std::stop_token ctx, const p2p::Bytes& id, const NodeInfo& msg,
                                PubsubFacade& ps, HostFacade& host);
void pubsubResponseDiscoverNodeResponse(std::stop_token ctx, const p2p::Bytes& id,
                                        const NodeInfo& msg, HostFacade& host);

}  // namespace mirl
