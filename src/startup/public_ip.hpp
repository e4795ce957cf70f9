// The node's public IPv4 address, learned once at start-up from a public
// what-is-my-address web service over HTTPS.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

// Answers a GET with the caller's public IPv4 address as bare text.
inline constexpr std::string_view publicIPServiceURL = "https://api.ipify.org?format=text";
// When set and not empty, its value replaces publicIPServiceURL (tests, private set-ups).
inline constexpr const char* kPublicIPURLVariable = "MIRL_PUBLIC_IP_URL";

struct PublicIPLimits {
  // Name resolution, TCP connect and the TLS handshake together.
  std::chrono::milliseconds connectTimeout{30'000};
  // From TCP connected to TLS established, for each https connection.
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // The whole lookup, redirects and body included.
  std::chrono::milliseconds totalTimeout{60'000};
  // Once connected, a service that sends nothing for this long has stalled
  // (it accepted the request and holds it); whole seconds.
  std::chrono::milliseconds stallTimeout{10'000};
  std::size_t maxBodyBytes = 64 * 1024;
  long maxRedirects = 10;
};

// publicIPServiceURL, or the value of MIRL_PUBLIC_IP_URL when that is set.
std::string publicIPLookupURL();

// One GET of url. The body comes back byte for byte whatever the status
// code; no response, a read failure or a limit hit is an error.
p2p::Result<std::string> fetchPublicIP(const std::string& url, const PublicIPLimits& limits = {});

// Start-up's lookup with the production limits; aborts the process on failure.
std::string getPublicIP();

}  // namespace mirl
