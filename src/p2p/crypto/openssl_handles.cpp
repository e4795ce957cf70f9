/*
 * Reads and empties the calling thread's OpenSSL error queue, either to build an Error or to
 * discard what is there.
 */
#include "p2p/crypto/openssl_handles.hpp"

#include <openssl/err.h>

namespace p2p::ossl {

Error error(const std::string& context) {
  unsigned long code = ERR_get_error();
  std::string message = context;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    message += ": ";
    // A code without a reason string is reported by number.
    message += reason != nullptr ? reason : "openssl error " + std::to_string(code);
  }
  ERR_clear_error();
  return makeError(std::move(message));
}

void clearErrors() {
  ERR_clear_error();
}

}  // namespace p2p::ossl
