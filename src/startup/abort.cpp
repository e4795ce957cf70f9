#include "startup/abort.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mirl {

namespace {
std::function<void()>& abortHook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void setAbortHook(std::function<void()> hook) { abortHook() = std::move(hook); }

void abortStartup(std::string_view errorText) {
  std::string line(errorText);
  line.push_back('\n');
  // One write, so the line is never interleaved with another task's output.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  if (abortHook()) abortHook()();
  std::_Exit(2);
}

}  // namespace mirl
