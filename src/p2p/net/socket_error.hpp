// The error of a failed socket operation, with the kind callers react to: the
// peer's reset (or a write into a connection it reset), our own cancelled
// operation, or a socket already closed. Everything else stays kOther.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "p2p/common/result.hpp"

namespace p2p {

inline Error socketError(const boost::system::error_code& ec, const std::string& prefix = "") {
  namespace error = boost::asio::error;
  ErrorKind kind = ErrorKind::kOther;
  if (ec == error::connection_reset || ec == error::broken_pipe ||
      ec == error::connection_aborted) {
    kind = ErrorKind::kReset;
  } else if (ec == error::operation_aborted) {
    kind = ErrorKind::kCancelled;
  } else if (ec == error::bad_descriptor || ec == error::not_connected || ec == error::shut_down) {
    kind = ErrorKind::kClosed;
  }
  return makeError(kind, prefix + ec.message());
}

}  // namespace p2p
