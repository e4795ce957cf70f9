/*
 * Posts one JSON report over HTTP(S) and logs either the answer's body or a single Error line.
 * sendExplorerRequest checks the URL, sets up a curl handle and blocks in curl_easy_perform,
 * during which onHeaderLine and onBodyBytes fill an AnswerProgress on its stack. Afterwards the
 * curl result and finalHeadReceived together choose the log text. The strings, header list and
 * progress record handed to curl must stay alive until the transfer returns.
 */
#include "service/explorer_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "service/explorer_json.hpp"
#include "service/service_counters.hpp"
#include "startup/curl_trust.hpp"
#include "startup/globals.hpp"
#include "startup/logger.hpp"

namespace mirl {

namespace {

// The first caller initialises libcurl and concurrent callers wait for it. The result is kept, so
// a failed initialisation is not tried again and later calls return false as well.
bool initCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

// One deleter for three kinds of curl object; the pointer type picks the overload.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of `url` ("" when it starts without one).
std::string_view schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == ':') return i == 0 ? std::string_view() : url.substr(0, i);
    if (!isSchemeChar(url[i], i == 0)) return {};
  }
  return {};
}

// The two failures differ in the Error line they lead to: malformed is logged as failing to
// generate the request, unsendable as failing to send it.
enum class Endpoint { usable, malformed, unsendable };

// Whether a request can be built for `url` and sent over HTTP(S). A relative
// reference (no scheme) is a valid URL that no client can send.
Endpoint checkEndpoint(const std::string& url) {
  for (const char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Endpoint::malformed;
  }
  const std::string_view scheme = schemeOf(url);
  // Has to come before the parse, because curl rejects a URL without a scheme and it would then be
  // reported as malformed.
  if (scheme.empty()) return Endpoint::unsendable;
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Endpoint::malformed;
  // The flag lets schemes unknown to libcurl parse, so that they reach the test below and end as
  // unsendable instead of malformed.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Endpoint::malformed;
  }
  const bool http = curl_strequal(std::string(scheme).c_str(), "http") != 0 ||
                    curl_strequal(std::string(scheme).c_str(), "https") != 0;
  return http ? Endpoint::usable : Endpoint::unsendable;
}

// Tells a failure while sending (or redirecting) from one while the final
// answer's body is read: the head of a final answer has then been received.
struct AnswerProgress {
  long status = 0;
  bool location = false;
  // Set by the blank line that ends a head, and cleared again by the next status line.
  bool finalHeadReceived = false;
  std::string body;
  bool overflowed = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Called by curl for each header line, over all heads of one transfer. A 302 with Location leaves
// finalHeadReceived false at its blank line; the 200 that follows resets the fields and sets it
// true. Returning anything but the full length would abort the transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* progress = static_cast<AnswerProgress*>(user);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    progress->status = 0;
    progress->location = false;
    progress->finalHeadReceived = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        progress->status = progress->status * 10 + (line[i] - '0');
        // Bounds the number, so a long run of digits cannot overflow it.
        if (progress->status > 999) break;
      }
    }
  } else if (startsWithNoCase(line, "location:")) {
    progress->location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = progress->status >= 100 && progress->status < 200;
    // A redirect status without a Location header cannot be followed, so its head counts as final.
    const bool followed =
        progress->location &&
        (progress->status == 301 || progress->status == 302 || progress->status == 303 ||
         progress->status == 307 || progress->status == 308);
    progress->finalHeadReceived = !informational && !followed;
  }
  return size * count;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* progress = static_cast<AnswerProgress*>(user);
  const std::size_t length = size * count;
  // Written as a subtraction because the body never exceeds the limit, so it cannot wrap. With
  // 1,048,000 bytes held, 576 more fit and 577 end the transfer. The bytes arrive already
  // decompressed, so the limit applies to the unpacked size.
  if (length > kMaxExplorerAnswerBytes - progress->body.size()) {
    progress->overflowed = true;
    return 0;  // ends the transfer with a write error
  }
  progress->body.append(data, length);
  return length;
}

const char* environmentValue(const char* upper, const char* lower) {
  // The lower-case name wins, and an empty value counts as unset.
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// libcurl reads http_proxy, https_proxy and no_proxy itself, but not the
// upper-case HTTP_PROXY; hand that one over explicitly.
void applyProxyEnvironment(CURL* curl, std::string_view scheme) {
  if (!curl_strequal(std::string(scheme).c_str(), "http")) return;
  // Even an empty http_proxy keeps HTTP_PROXY from being used.
  if (std::getenv("http_proxy") != nullptr) return;
  const char* proxy = std::getenv("HTTP_PROXY");
  if (proxy == nullptr || *proxy == '\0') return;
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
  if (const char* noProxy = environmentValue("NO_PROXY", "no_proxy")) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy);
  }
}

std::string userAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info != nullptr ? info->version : "");
}

}  // namespace

void sendExplorerRequest(const std::string& hostID, const std::string& ipText) {
  // Plain concatenation: explorerServer has to bring its own trailing slash.
  const std::string nodeInfoEndpoint = explorerServer + "node_info/";
  const std::string requestBody = explorerRequestBody(ipText, hostID);
  // A report counts as failed on every way out but the last.
  struct CountReport {
    bool sent = false;
    ~CountReport() {
      bump(sent ? serviceCounters().explorerReportsSent : serviceCounters().explorerReportsFailed);
    }
  } countReport;

  // A failed initialisation leaves client null, which is reported below together with a malformed
  // URL, after the body has been logged.
  std::unique_ptr<CURL, CurlDeleter> client(initCurlOnce() ? curl_easy_init() : nullptr);
  logger.info(requestBody + "\n");
  const Endpoint endpoint = checkEndpoint(nodeInfoEndpoint);
  if (!client || endpoint == Endpoint::malformed) {
    logger.error("Fail to generate request for explorer.\n");
    return;
  }
  if (endpoint == Endpoint::unsendable) {
    logger.error("Fail to send request for explorer.\n");
    return;
  }
  CURL* curl = client.get();
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  // Only Content-Type of our own; libcurl's Accept and Expect are left out.
  for (const char* header : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    // Appending returns the head of the same list, or null with the old list untouched. So headers
    // keeps ownership until success, then lets go without freeing; a bare reset would free the
    // list just extended.
    curl_slist* appended = curl_slist_append(headers.get(), header);
    if (appended == nullptr) {
      logger.error("Fail to generate request for explorer.\n");
      return;
    }
    (void)headers.release();
    headers.reset(appended);
  }
  AnswerProgress progress;
  const std::string agent = userAgent();

  curl_easy_setopt(curl, CURLOPT_URL, nodeInfoEndpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
  // curl keeps only this pointer and takes the length from the size set above.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, requestBody.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer cannot lead curl to a file or FTP
  // URL.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // 301/302/303 turn the POST into a GET without body; 307/308 repeat it.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kExplorerTimeLimit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM
  // HTTP/2 is offered over TLS only; plain http stays on HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  applyTlsVerification(curl);
  applyProxyEnvironment(curl, schemeOf(nodeInfoEndpoint));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBodyBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);

  const CURLcode result = curl_easy_perform(curl);
  // Covers a failed connect, a timeout before the answer and too many redirects, since a followed
  // redirect is not a final head.
  if (result != CURLE_OK && !progress.finalHeadReceived) {
    logger.error("Fail to send request for explorer.\n");
    return;
  }
  // The answer had begun: the time limit ran out during the body, or the body was too large.
  if (result != CURLE_OK) {
    logger.error("Fail to parse response for explorer.\n");
    return;
  }
  // An HTTP error status such as 500 is still CURLE_OK, so it counts as sent and its body is
  // logged.
  countReport.sent = true;
  logger.info("Explorer response is " + progress.body + ".\n");
}

}  // namespace mirl
