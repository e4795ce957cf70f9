// The app-node lookup's side of the network: the app-id key, the request
// sender and the table of best responses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/pubsub.hpp"

namespace mirl {

struct AppResponse {
  std::string IP;
  std::uint64_t timestamp = 0;

  bool operator==(const AppResponse&) const = default;
};

// App identifier files larger than the largest topic message cannot be sent;
// reading stops there instead of swallowing an endless file.
inline constexpr std::size_t kMaxAppIdFileBytes = 1024 * 1024;

// SHA-256 of `data` as 64 lowercase hexadecimal characters.
std::string getSha256FromBytes(p2p::ByteView data);
inline std::string getSha256FromBytes(std::string_view data) {
  return getSha256FromBytes(p2p::asBytes(data));
}

// The whole file at `path`, failing for files above kMaxAppIdFileBytes.
p2p::Result<std::string> readAppIdFile(const std::string& path);

// The table appResponseMap, keyed by the app-id key of `appID`.
void addMonitorForAppID(std::string_view appID);
// Replaces the record of a registered `appID` when `timestamp` is at least
// the stored one, so that on a tie the later response wins.
void updateRequestAppResponse(std::string_view appID, const std::string& ip,
                              std::uint64_t timestamp);
// A copy of the record, or the empty record when `appID` is not registered.
AppResponse getRequestAppResponse(std::string_view appID);

void sendAppIDRequest(PubsubFacade& ps, const p2p::PeerId& id, const std::string& path);
void pubsubResponseIDHandle(const p2p::Bytes& id, const ResponseAppNode& msg);

}  // namespace mirl
