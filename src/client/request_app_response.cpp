/*
 * Asks other nodes for an app node and keeps the best answer to each question in one process-wide
 * table, keyed by the SHA-256 of the app id. An id has to be registered with addMonitorForAppID
 * first, because updateRequestAppResponse drops answers for unknown keys. pubsubResponseIDHandle
 * turns an incoming message into such an update, and getRequestAppResponse copies out whatever
 * record is held at that moment. sendAppIDRequest only publishes: registering the id and looking
 * for the answer are left to the caller.
 */
#include "client/request_app_response.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "client/decimal_parse.hpp"
#include "schema/codec.hpp"
#include "startup/console_write.hpp"
#include "startup/logger.hpp"

namespace mirl {

namespace {

// appResponseMap and its lock. Keys are computed before the lock is taken and
// nothing is logged under it.
struct AppResponseTable {
  std::mutex mutex;
  std::map<std::string, AppResponse> appResponseMap;
};

AppResponseTable& table() {
  static auto* const instance = new AppResponseTable();  // outlives every task
  return *instance;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string getSha256FromBytes(p2p::ByteView data) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return {};  // OpenSSL out of memory: no key rather than a wrong one
  }
  return p2p::toHex(p2p::ByteView(digest, length));
}

p2p::Result<std::string> readAppIdFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return p2p::makeError(std::strerror(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure of the file, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may overwrite errno, so the read's error is saved before it.
      const int error = errno;
      ::close(fd);
      return p2p::makeError(std::strerror(error));
    }
    if (got == 0) break;
    // content never exceeds the limit, so the subtraction cannot wrap. A file of exactly 1048576
    // bytes passes, and one more byte fails.
    if (static_cast<std::size_t>(got) > kMaxAppIdFileBytes - content.size()) {
      ::close(fd);
      return p2p::makeError("file larger than " + std::to_string(kMaxAppIdFileBytes) + " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

void addMonitorForAppID(std::string_view appID) {
  const std::string appIDKey = getSha256FromBytes(appID);
  bool present = false;
  {
    std::lock_guard lock(table().mutex);
    // try_emplace leaves an existing record alone, so registering an id twice keeps the response
    // already collected.
    present = !table().appResponseMap.try_emplace(appIDKey).second;
  }
  if (present) logger.debug("AppId " + appIDKey + " is already registered.\n");
}

void updateRequestAppResponse(std::string_view appID, const std::string& ip,
                              std::uint64_t timestamp) {
  const std::string appIDKey = getSha256FromBytes(appID);
  bool present = false;
  {
    std::lock_guard lock(table().mutex);
    const auto entry = table().appResponseMap.find(appIDKey);
    present = entry != table().appResponseMap.end();
    // A fresh record has timestamp 0, so a first response is taken even when its own timestamp is
    // 0. After one with 50, a 49 is ignored.
    if (present && timestamp >= entry->second.timestamp) entry->second = {ip, timestamp};
  }
  if (!present) logger.debug("AppId " + appIDKey + " is not registered. Skipping\n");
}

AppResponse getRequestAppResponse(std::string_view appID) {
  const std::string appIDKey = getSha256FromBytes(appID);
  std::lock_guard lock(table().mutex);
  const auto entry = table().appResponseMap.find(appIDKey);
  // The copy is made while the lock is still held, so a concurrent update cannot change the
  // strings halfway.
  return entry == table().appResponseMap.end() ? AppResponse{} : entry->second;
}

void sendAppIDRequest(PubsubFacade& ps, const p2p::PeerId&, const std::string& path) {
  auto appId = readAppIdFile(path);
  if (!appId) {
    logger.error("Fail to read appId from " + path + "\n");
    return;
  }
  // Hashed before the request is built, because the std::move below takes the content out of
  // appId.
  logger.debug("Sha256 for appID is " + getSha256FromBytes(*appId) + "\n");
  Request request{.type = REQUEST_APP_NODE,
                  .requestAppNode = RequestAppNode{.appId = std::move(*appId)}};
  if (publishReportingErrors(ps, request, WhenStopping::kReport) == Publication::kNotEncoded) {
    return;
  }
  logger.debug("Sending out node request for " + path + "\n");
}

void pubsubResponseIDHandle(const p2p::Bytes&, const ResponseAppNode& msg) {
  const std::string appId = msg.appId.value_or("");
  const std::string ip = msg.iP.value_or("");
  const std::string result = msg.sessionTimestamp.value_or("");
  logger.debug("Got response app Id " + getSha256FromBytes(appId) + " : " + ip + " -> " + result +
               "\n");
  std::uint64_t timestamp = 0;
  // A missing or empty timestamp counts as 0 and bypasses the parser, which rejects text without
  // digits. Such a response can only replace a record whose timestamp is still 0.
  if (!result.empty()) {
    auto parsed = parseDecimalUint64(result);
    if (!parsed) {
      writeStderr(parsed.message() + "\n");
      return;
    }
    timestamp = *parsed;
  }
  updateRequestAppResponse(appId, ip, timestamp);
}

}  // namespace mirl
