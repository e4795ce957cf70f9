/*
 * Counts the distinct servers that agree on one verdict in a row and changes the reachability once
 * enough of them do.
 */
#include "p2p/autonat/reachability_tracker.hpp"

#include <algorithm>

#include "p2p/autonat/autonat_message.hpp"

namespace p2p::autonat {

const char* reachabilityName(Reachability reachability) {
  switch (reachability) {
    case Reachability::kPublic:
      return "public";
    case Reachability::kPrivate:
      return "private";
    case Reachability::kUnknown:
      break;
  }
  return "unknown";
}

ReachabilityTracker::ReachabilityTracker(ReachabilityConfig config) : config_(config) {
  // A threshold of 0 would let an answer decide with no server counted, so 1 is the least.
  config_.threshold = std::max<std::size_t>(config_.threshold, 1);
}

// With threshold 3, public answers from A, B, A and C decide at C, since A counts once. A private
// answer then starts a new run of one server, but the verdict stays public until three servers in
// a row say private.
bool ReachabilityTracker::record(const PeerId& server, std::int32_t status) {
  Reachability verdict;
  if (status == static_cast<std::int32_t>(ResponseStatus::kOk)) {
    verdict = Reachability::kPublic;
  } else if (status == static_cast<std::int32_t>(ResponseStatus::kDialError)) {
    verdict = Reachability::kPrivate;
  } else {
    return false;
  }
  if (runVerdict_ != verdict) {
    runVerdict_ = verdict;
    runServers_.clear();
  }
  // Once the run decides, more servers add nothing: the set stays bounded.
  if (runServers_.size() < config_.threshold) runServers_.insert(server);
  if (runServers_.size() < config_.threshold || reachability_ == verdict) return false;
  reachability_ = verdict;
  return true;
}

}  // namespace p2p::autonat
