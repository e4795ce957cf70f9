// The app-node lookup's side of the network: the app-id key, the request
// sender and the table of best responses.
#pragma once

#include <cstdint>
#include <string>

#include "network/pubsub.hpp"

namespace mirl {

struct AppResponse {
  std::string IP;
  std::uint64_t timestamp = 0;
};

// SHA-256 of `data` as 64 lowercase hexadecimal characters.
std::string getSha256FromBytes(p2p::ByteView data);

void sendAppIDRequest(PubsubFacade& ps, const p2p::PeerId& id, const std::string& path);
void pubsubResponseIDHandle(const p2p::Bytes& id, const ResponseAppNode& msg);

}  // namespace mirl
