#include "client/request_app_response.hpp"

namespace mirl {

// Placeholders until the app-node lookup lands.
std::string getSha256FromBytes(p2p::ByteView) { return {}; }
void sendAppIDRequest(PubsubFacade&, const p2p::PeerId&, const std::string&) {}
void pubsubResponseIDHandle(const p2p::Bytes&, const ResponseAppNode&) {}

}  // namespace mirl
