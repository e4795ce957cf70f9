// A responder's result text as the client reads it: the decimal parse never
// crashes, accepts exactly the plain decimal numbers that fit 64 bits and
// gives them back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/decimal_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = mirl::parseDecimalUint64(text);
  if (parsed.ok()) {
    // Leading zeros aside, the text is the number's own decimal form.
    const auto firstNonZero = text.find_first_not_of('0');
    const std::string_view digits =
        firstNonZero == std::string_view::npos ? std::string_view("0") : text.substr(firstNonZero);
    if (std::to_string(*parsed) != digits) std::abort();
  } else if (parsed.message().rfind("strconv.ParseUint: parsing \"", 0) != 0) {
    std::abort();
  }
  return 0;
}
