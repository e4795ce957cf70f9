// The configuration reader on arbitrary bytes: parse, then read and resolve
// every stored value, as start-up does for its five settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "startup/ini.hpp"
#include "startup/int_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto file = mirl::parseIni(bytes);
  if (!file) return 0;
  for (const auto& [section, keys] : file->sections) {
    for (const auto& [key, value] : keys) {
      const auto resolved = mirl::resolvedValue(*file, section, key);
      if (resolved) (void)mirl::parseIntegerLiteral(*resolved);
    }
  }
  return 0;
}
