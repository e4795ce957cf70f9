// Whether the process has a number of file descriptors to spare.
#pragma once

#include <cstddef>

#include "p2p/common/result.hpp"

namespace p2p {

// Descriptors the accept loop leaves free for the rest of the process: it
// stops accepting while fewer are free. Outbound dials, the log and key files
// and the sanitizer runtimes of test builds (UBSan opens a pipe to check a
// vtable, and takes a failure for a broken object, which ends the process)
// need a few; a node that had let inbound connections take them all would
// fail in those places instead.
inline constexpr std::size_t kDescriptorReserve = 8;

// Ok when `count` more descriptors can be opened now (they are opened and
// closed again to find out); otherwise the error of the first that could not
// (in practice "Too many open files").
Status checkDescriptorsFree(std::size_t count);

}  // namespace p2p
