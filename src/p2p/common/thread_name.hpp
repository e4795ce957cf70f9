// Names the calling thread, so that `top -H`, `perf` and a stack dump tell
// the node's threads apart. Linux keeps 15 bytes of a name; a longer one is
// cut there rather than refused.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace p2p {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// A name is a label only: failing to set it changes nothing else.
inline void nameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadNameBytes));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace p2p
