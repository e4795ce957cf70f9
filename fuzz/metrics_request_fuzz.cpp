// Requests to the metrics endpoint: the request parser (Beast's, with our
// bounds on header bytes, fields and body) and the routing never crash; the
// kept target stays within its bound, the field count within its limit, and
// a parsed request routes to exactly one answer. Bytes are fed in two pieces
// as a socket would hand them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics/request_head.hpp"

namespace {

std::size_t feed(mirl::metrics::RequestHeadParser& parser, std::string_view& bytes,
                 boost::beast::error_code& ec) {
  std::size_t used = 0;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // What put() took is gone even when it asks for more (as Beast's read does).
    bytes.remove_prefix(n);
    used += n;
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t split = data[0] % all.size();
  mirl::metrics::RequestHeadParser parser;
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view first = all.substr(0, split);
  std::string_view rest = all.substr(split);
  feed(parser, first, ec);
  if (!ec) {
    // What the first piece left unparsed comes again with the rest, as the
    // server's buffer keeps it.
    std::string joined(first);
    joined += rest;
    std::string_view again = joined;
    feed(parser, again, ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);
  }
  if (parser.target().size() > mirl::metrics::kMaxTargetBytes + 1) std::abort();
  if (parser.fieldCount() > mirl::metrics::kMaxHeaderFields + 1) std::abort();
  if (!ec && parser.is_header_done()) {
    const auto route = mirl::metrics::routeRequest(parser.method(), parser.target());
    if (route == mirl::metrics::Route::kMetrics &&
        parser.method() != boost::beast::http::verb::get) {
      std::abort();
    }
  }
  return 0;
}
