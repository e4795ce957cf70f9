#include "service/test_app_node.hpp"

namespace mirl {

// Placeholder until the responder lands.
void pubsubRequestAppIDHandle(const p2p::Bytes&, const RequestAppNode&, PubsubFacade&,
                              const std::string&, const std::string&) {}

}  // namespace mirl
