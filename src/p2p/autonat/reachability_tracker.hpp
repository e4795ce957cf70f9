// What AutoNAT answers say about us: reachable from outside (public), not
// reachable (private) or not yet known. Pure bookkeeping, no I/O: the client
// feeds it each answer and learns when the verdict changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/host_events.hpp"

namespace p2p::autonat {

const char* reachabilityName(Reachability reachability);

struct ReachabilityConfig {
  // Answers of one kind from this many different servers, with no answer of
  // the other kind in between, decide the verdict. One server alone (which
  // may lie or sit behind the same NAT) never does unless this is 1.
  std::size_t threshold = 3;
};

class ReachabilityTracker {
 public:
  explicit ReachabilityTracker(ReachabilityConfig config = {});

  // Records the answer of `server` (a ResponseStatus number). A successful
  // dial-back counts for public, a failed dial-back for private; refusals,
  // bad requests, internal errors and unknown statuses say nothing about us and
  // are ignored. Returns true when the verdict changed.
  bool record(const PeerId& server, std::int32_t status);

  Reachability reachability() const { return reachability_; }

 private:
  ReachabilityConfig config_;
  Reachability reachability_ = Reachability::kUnknown;
  // The run of agreeing answers since the last disagreeing one.
  std::optional<Reachability> runVerdict_;
  std::set<PeerId> runServers_;
};

}  // namespace p2p::autonat
