/*
 * Splits HOST:PORT text at its last colon and checks the port before the host, so when both are
 * wrong the error names the port; octets and port share one strict decimal parser.
 */
#include "startup/listen_endpoint.hpp"

#include <optional>

namespace mirl {

namespace {

// 1 to `maxDigits` decimal digits, no leading zero (but "0"), at most `max`.
std::optional<unsigned> parseDecimal(std::string_view text, std::size_t maxDigits, unsigned max) {
  // Capping the length first keeps the sum below from overflowing: five digits reach at most
  // 99999.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool isIpv4(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = text.find('.');
    const bool last = octet == 3;
    // A dot must follow the first three octets and not the fourth: "1.2.3" fails at index 2,
    // "1.2.3.4.5" at index 3.
    if (last != (dot == std::string_view::npos)) return false;
    if (!parseDecimal(text.substr(0, dot), 3, 255)) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

p2p::Result<ListenEndpoint> parseListenEndpoint(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return p2p::makeError(p2p::ErrorKind::kMalformed,
                          "listen address \"" + std::string(text) + "\": " + std::string(why));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("expected HOST:PORT");
  const std::string_view host = text.substr(0, colon);
  // With nothing after the colon, substr gives empty text, which parseDecimal refuses.
  const auto port = parseDecimal(text.substr(colon + 1), 5, 65535);
  if (!port) return fail("the port must be a decimal number from 0 to 65535");
  // Must precede isIpv4, which would refuse the name; the 65535 cap makes the cast lossless.
  if (host == "localhost") return ListenEndpoint{"127.0.0.1", static_cast<std::uint16_t>(*port)};
  if (!isIpv4(host)) return fail("the host must be an IPv4 address or localhost");
  return ListenEndpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace mirl
