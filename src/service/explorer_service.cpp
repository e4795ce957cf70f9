#include "service/explorer_service.hpp"

namespace mirl {

// Placeholder until explorer reports land.
void exploreServiceLoop(std::stop_token, p2p::HostFacade&) {}

}  // namespace mirl
