// How the stack reports what happens: the application sets a hook; without
// one, nothing is written. The hook runs on the stack's I/O thread.
#pragma once

#include <functional>
#include <string>

namespace p2p {

// kNotice: a change of this node's own state that its operator wants to know
// of even when the rest of the stack's chatter is off (the AutoNAT verdict,
// the DHT's mode); rare, at most one line per change.
enum class LogLevel { kError, kWarning, kNotice, kInfo, kDebug, kTrace };

using LogHook = std::function<void(LogLevel, std::string)>;

}  // namespace p2p
