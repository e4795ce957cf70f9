// TLS checking shared by every HTTP client of the node: the server's
// certificate and name are verified against the system's trusted roots, or
// against SSL_CERT_FILE / SSL_CERT_DIR when set (the same escape hatches as
// OpenSSL-based tools offer for a private trust store).
#pragma once

#include <curl/curl.h>

#include <cstdlib>

namespace mirl {

inline void applyTlsVerification(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
  }
  if (const char* caDir = std::getenv("SSL_CERT_DIR"); caDir != nullptr && *caDir != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, caDir);
  }
}

}  // namespace mirl
