// How the stack reports what happens: the application sets a hook; without
// one, nothing is written. The hook runs on the stack's I/O thread.
#pragma once

#include <functional>
#include <string>

namespace p2p {

enum class LogLevel { kError, kWarning, kInfo, kDebug, kTrace };

using LogHook = std::function<void(LogLevel, std::string)>;

}  // namespace p2p
