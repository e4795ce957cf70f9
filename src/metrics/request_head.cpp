/*
 * Bounds an HTTP request while Beast parses it, keeping just the method and a shortened target,
 * from which routeRequest can pick the route.
 */
#include "metrics/request_head.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace mirl::metrics {

namespace http = boost::beast::http;

RequestHeadParser::RequestHeadParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(kMaxBodyBytes);
}

void RequestHeadParser::on_request_impl(http::verb method, boost::beast::string_view,
                                        boost::beast::string_view target, int,
                                        boost::beast::error_code&) {
  method_ = method;
  // The extra byte keeps an overlong target recognisable: 300 bytes are stored as 257, still above
  // the limit of 256.
  target_.assign(target.data(), std::min(target.size(), kMaxTargetBytes + 1));
}

void RequestHeadParser::on_field_impl(http::field, boost::beast::string_view,
                                      boost::beast::string_view, boost::beast::error_code& ec) {
  // Field 64 still passes; field 65 sets the error, which ends the parse.
  if (++fields_ > kMaxHeaderFields) ec = http::error::header_limit;
}

Route routeRequest(http::verb method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is checked before the method, so POST /other gives kNotFound and POST /status?x=1
  // gives kMethodNotAllowed.
  if (path != "/metrics" && path != "/status") return Route::kNotFound;
  if (method != http::verb::get) return Route::kMethodNotAllowed;
  return path == "/metrics" ? Route::kMetrics : Route::kStatus;
}

}  // namespace mirl::metrics
