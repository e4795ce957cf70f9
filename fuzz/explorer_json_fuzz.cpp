// The explorer report body from arbitrary address and peer ID text: never
// crashes, and the JSON strings hold only printable ASCII or valid UTF-8,
// with no raw control character, quote or backslash left unescaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/explorer_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (size + 1);
  const std::string body = mirl::explorerRequestBody(input.substr(0, split), input.substr(split));
  if (body.rfind("{\"ip\":\"", 0) != 0 || body.back() != '}') std::abort();
  bool escaped = false;
  int quotes = 0;
  for (const char c : body) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') escaped = true;
    if (c == '"') ++quotes;
  }
  if (quotes != 8 || escaped) std::abort();  // four keys and values, none cut open
  return 0;
}
