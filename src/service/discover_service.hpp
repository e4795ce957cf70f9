// Node discovery: announcing this node on the topic, answering others'
// announcements, and connecting to every node that announces or answers.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "network/pubsub.hpp"

namespace mirl {

struct DiscoverTiming {
  std::chrono::milliseconds firstAnnouncement{std::chrono::seconds(1)};
  std::chrono::milliseconds period{std::chrono::hours(1)};
};

void discoverServiceLoop(std::stop_token ctx, HostFacade& host, PubsubFacade& ps);
// As discoverServiceLoop, with another schedule (tests).
void discoverServiceLoopWithTiming(std::stop_token ctx, HostFacade& host, PubsubFacade& ps,
                                   DiscoverTiming timing);

void sendDiscoverNodeRequest(PubsubFacade& ps, const p2p::PeerId& id, const std::string& ip,
                             const std::string& portStr);
void sendDiscoverNodeResponse(PubsubFacade& ps, const p2p::PeerId& id, const std::string& ip,
                              const std::string& portStr);
void pubsubResponseDiscoverNode(std::stop_token ctx, const p2p::Bytes& id, const NodeInfo& msg,
                                PubsubFacade& ps, HostFacade& host);
void pubsubResponseDiscoverNodeResponse(std::stop_token ctx, const p2p::Bytes& id,
                                        const NodeInfo& msg, HostFacade& host);

}  // namespace mirl
