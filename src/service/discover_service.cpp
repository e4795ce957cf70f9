#include "service/discover_service.hpp"

namespace mirl {

// Placeholders until discovery lands.
void discoverServiceLoop(std::stop_token, HostFacade&, PubsubFacade&) {}
void sendDiscoverNodeRequest(PubsubFacade&, const p2p::PeerId&, const std::string&,
                             const std::string&) {}
void sendDiscoverNodeResponse(PubsubFacade&, const p2p::PeerId&, const std::string&,
                              const std::string&) {}
void pubsubResponseDiscoverNode(std::stop_token, const p2p::Bytes&, const NodeInfo&, PubsubFacade&,
                                HostFacade&) {}
void pubsubResponseDiscoverNodeResponse(std::stop_token, const p2p::Bytes&, const NodeInfo&,
                                        HostFacade&) {}

}  // namespace mirl
