// The process's open-file limit: every peer connection holds a descriptor, so
// a node serving thousands of peers needs the soft limit at the hard one.
#pragma once

#include <string>

namespace mirl {

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns "" on success
// (or when it already was there), otherwise why it could not.
std::string raiseOpenFileLimit();

}  // namespace mirl
