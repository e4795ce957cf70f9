// Errors as values: every module boundary returns Result<T>, never throws.
// An error carries a kind, for callers that react to what went wrong, and a
// message, for people; callers never compare messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace p2p {

enum class ErrorKind {
  kOther,                // anything below: I/O failures, refusals, bugs of the peer
  kTimeout,              // a time limit passed
  kCancelled,            // the caller or a closing owner gave up
  kUnsupportedProtocol,  // the peer speaks none of the protocols offered, or an address no
                         // transport takes
  kReset,                // the stream was reset, by either side
  kClosed,               // ended without a reset: the peer ended a stream or connection (its
                         // FIN or end of file, also one inside a message; a yamux go-away),
                         // a muxed stream's connection ended, or a call came after our side
                         // closed (host, connection, listener, subscription, our write side)
  kLimit,                // a size, count or rate bound was reached
  kMalformed,            // bytes from a peer or a file break their format
};

std::string_view errorKindName(ErrorKind kind);

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

inline Error makeError(std::string message) {
  return Error{std::move(message), ErrorKind::kOther};
}
inline Error makeError(ErrorKind kind, std::string message) {
  return Error{std::move(message), kind};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }
  // The error text, or "" when ok.
  const std::string& message() const {
    static const std::string empty;
    return ok() ? empty : error().message;
  }
  // True when this failed with an error of `kind`.
  bool is(ErrorKind kind) const { return !ok() && error().kind == kind; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  bool is(ErrorKind kind) const { return failed_ && error_.kind == kind; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kUnsupportedProtocol:
      return "unsupported protocol";
    case ErrorKind::kReset:
      return "reset";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kLimit:
      return "limit";
    case ErrorKind::kMalformed:
      return "malformed";
  }
  return "other";
}

}  // namespace p2p
