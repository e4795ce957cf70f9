// What the metrics endpoint takes from an HTTP request: the method, the
// target and whether the client keeps the connection. Beast does the
// parsing; this parser keeps no header values at all (nothing here needs
// them), counts the header fields against a bound, and lets a body of at
// most kMaxBodyBytes pass unread.
#pragma once

// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace mirl::metrics {

// A request line and its headers; real clients (Prometheus, curl, a
// browser) send well under 2 KiB and 20 fields.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 64;
// Requests here carry no body; a small one is read and ignored.
inline constexpr std::size_t kMaxBodyBytes = 1024;
// Targets longer than this are no path we serve (and are not kept).
inline constexpr std::size_t kMaxTargetBytes = 256;

class RequestHeadParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestHeadParser();

  boost::beast::http::verb method() const { return method_; }
  // The request target, cut to kMaxTargetBytes + 1 bytes.
  const std::string& target() const { return target_; }
  std::size_t fieldCount() const { return fields_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view,
                     boost::beast::string_view, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string target_;
  std::size_t fields_ = 0;
};

enum class Route { kMetrics, kStatus, kNotFound, kMethodNotAllowed };

// GET /metrics and GET /status (a query string is ignored); another method
// on either path is kMethodNotAllowed, any other path kNotFound.
Route routeRequest(boost::beast::http::verb method, std::string_view target);

}  // namespace mirl::metrics
