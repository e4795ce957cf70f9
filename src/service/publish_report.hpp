// How the service tasks report a publish that failed.
#pragma once

#include "p2p/common/result.hpp"
#include "startup/console_write.hpp"

namespace mirl {

// Writes why a publish failed to standard error. A publish that meets pubsub
// already closed is not reported: the node is ending, and a task that was
// never waited for lost the race with the close.
inline void reportFailedPublish(const p2p::Status& published) {
  if (published.ok() || published.is(p2p::ErrorKind::kClosed)) return;
  writeStderr(published.message() + "\n");
}

}  // namespace mirl
