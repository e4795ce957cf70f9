#include "startup/public_ip.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "startup/abort.hpp"
#include "startup/curl_trust.hpp"

namespace mirl {

namespace {

// libcurl's global state is set up once per process, before any handle.
p2p::Status initCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return p2p::makeError(std::string("curl initialisation failed: ") + curl_easy_strerror(result));
  }
  return {};
}

struct BodySink {
  std::string body;
  std::size_t maxBytes = 0;
  bool overflowed = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (length > sink->maxBytes - sink->body.size()) {
    sink->overflowed = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  sink->body.append(data, length);
  return length;
}

// libcurl has no limit of its own for the TLS handshake. OpenSSL tells when
// each handshake starts and ends; the progress callback (called about once a
// second, also while idle) ends a transfer whose handshake runs too long.
struct HandshakeWatch {
  std::chrono::milliseconds limit{};
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
  bool expired = false;
};

void onTlsState(const SSL* ssl, int where, int) {
  auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (watch == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0)
    watch->handshakeStarted = std::chrono::steady_clock::now();
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) watch->handshakeStarted.reset();
}

// Installed on every TLS context libcurl makes for this transfer.
CURLcode prepareTlsContext(CURL*, void* sslContext, void* user) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_info_callback(context, &onTlsState);
  // The SSL object does not exist yet; hand the watch over through the context.
  SSL_CTX_set_app_data(context, user);
  return CURLE_OK;
}

int checkHandshakeTime(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<HandshakeWatch*>(user);
  if (!watch->handshakeStarted) return 0;
  if (std::chrono::steady_clock::now() - *watch->handshakeStarted > watch->limit) {
    watch->expired = true;
    return 1;  // ends the transfer
  }
  return 0;
}

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::string publicIPLookupURL() {
  const char* configured = std::getenv(kPublicIPURLVariable);
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(publicIPServiceURL);
}

p2p::Result<std::string> fetchPublicIP(const std::string& url, const PublicIPLimits& limits) {
  const std::string failure = "public address lookup of " + url + " failed: ";
  if (auto status = initCurlOnce(); !status) return p2p::makeError(failure + status.message());

  std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
  if (!handle) return p2p::makeError(failure + "cannot create an HTTP client");
  CURL* curl = handle.get();

  BodySink sink;
  sink.maxBytes = limits.maxBodyBytes;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The connect limit covers name resolution, TCP connect and the handshake;
  // the handshake alone has its own, shorter limit below.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  // Less than a byte a second for stallTimeout ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(limits.stallTimeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM for DNS limits
  applyTlsVerification(curl);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

  HandshakeWatch watch{limits.tlsHandshakeTimeout, std::nullopt, false};
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &prepareTlsContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &watch);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &checkHandshakeTime);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = curl_easy_perform(curl);
  if (watch.expired) {
    return p2p::makeError(failure + "TLS handshake timeout after " +
                          std::to_string(limits.tlsHandshakeTimeout.count()) + " ms");
  }
  if (sink.overflowed) {
    return p2p::makeError(failure + "response body exceeds " + std::to_string(limits.maxBodyBytes) +
                          " bytes");
  }
  if (result != CURLE_OK) {
    return p2p::makeError(failure + (detail[0] != '\0' ? detail : curl_easy_strerror(result)));
  }
  return std::move(sink.body);
}

std::string getPublicIP() {
  auto address = fetchPublicIP(publicIPLookupURL());
  if (!address) abortStartup(address.message());
  return std::move(address.value());
}

}  // namespace mirl
