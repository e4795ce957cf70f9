// Expands listen addresses on all interfaces (0.0.0.0, ::) into addresses
// that peers can use.
#pragma once

#include <vector>

#include "p2p/multiformats/multiaddr.hpp"

namespace p2p {

// Each unspecified address becomes one address per local interface address
// of its family (loopback included); others pass unchanged. Order is kept,
// duplicates are dropped.
std::vector<Multiaddr> expandUnspecified(const std::vector<Multiaddr>& addresses);

}  // namespace p2p
