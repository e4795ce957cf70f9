#include "client/client_mode.hpp"

namespace mirl {

// Placeholder until the app-node lookup lands.
void clientMode(HostFacade&, PubsubFacade&, const std::string&) {}

}  // namespace mirl
