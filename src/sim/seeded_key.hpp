// Ed25519 identities drawn from the run's seed, so that a rerun gives every
// node the same peer ID (and so the routers the same peer order).
#pragma once

#include <cstdint>

#include "p2p/crypto/keys.hpp"

namespace mirl::sim {

p2p::PrivateKey seededKey(std::uint64_t seed, std::uint64_t index);

}  // namespace mirl::sim
