// The abort convention of start-up: the error's text on standard error, the
// node context cancelled, exit status 2.
#pragma once

#include <functional>
#include <string_view>

namespace mirl {

[[noreturn]] void abortStartup(std::string_view errorText);
// Runs on the way out of every abort (start-up installs the node context's cancel).
void setAbortHook(std::function<void()> hook);

}  // namespace mirl
