/*
 * Lifts the process's soft descriptor limit to the hard one and reports failure as text instead of
 * ending the process.
 */
#include "startup/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace mirl {

std::string raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::string("cannot read the open-file limit: ") + std::strerror(errno);
  }
  if (limit.rlim_cur == limit.rlim_max) return "";
  // Kept for the error message, because rlim_cur is overwritten before setrlimit() runs.
  const auto soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "cannot raise the open-file limit from " + std::to_string(soft) + " to " +
           std::to_string(limit.rlim_max) + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace mirl
