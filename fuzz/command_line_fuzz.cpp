// The option parser on arbitrary argument vectors: NUL bytes split the input
// into arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "startup/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"mirl-p2p-node"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(current));
  (void)mirl::parseOptions(args);
  return 0;
}
