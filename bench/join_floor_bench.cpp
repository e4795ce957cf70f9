// What one join into a network of N nodes must cost at least, from this
// machine's own crypto: every node checks the newcomer's announcement and
// every node's answer (N(N+1) Ed25519 verifications in all), and each of the
// N nodes makes one secio handshake with the newcomer. The join soak states
// the join's measured CPU against this floor.
//
//   join_floor_bench [--nodes N]
// prints one line of key=value pairs: verify_us, handshake_us (both ends),
// and for N given, floor_s.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "key_work.hpp"

int main(int argc, char** argv) {
  long nodes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--nodes") nodes = std::strtol(argv[i + 1], nullptr, 10);
  }
  // The bound: the fastest of three measurements of each.
  std::optional<double> verify;
  std::optional<double> handshake;
  for (int round = 0; round < 3; ++round) {
    const auto v = mirl::bench::verificationSeconds();
    const auto h = mirl::bench::handshakeKeyWorkSeconds();
    if (!v || !h) {
      std::fprintf(stderr, "join_floor_bench: a crypto operation failed\n");
      return 1;
    }
    verify = std::min(verify.value_or(*v), *v);
    handshake = std::min(handshake.value_or(*h), *h);
  }
  std::printf("verify_us=%.2f handshake_us=%.2f", *verify * 1e6, *handshake * 1e6);
  if (nodes > 0) {
    const double n = static_cast<double>(nodes);
    std::printf(" nodes=%ld floor_s=%.4f", nodes, n * (n + 1) * *verify + n * *handshake);
  }
  std::printf("\n");
  return 0;
}
