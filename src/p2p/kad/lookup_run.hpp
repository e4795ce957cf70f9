// One iterative lookup over the network: the Lookup state machine says whom
// to ask next, each request runs as a detached task, and the run ends when
// the lookup has finished, the wanted peer has become reachable, the owner
// has stopped, or the time limit has passed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "p2p/common/log_hook.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/lookup.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::kad {

struct LookupStats {
  std::size_t rounds = 0;   // request waves
  std::size_t queried = 0;  // requests sent
  bool timedOut = false;
};

struct ClosestPeersResult {
  std::vector<PeerId> peers;  // closest first
  LookupStats stats;
};

struct LookupNetwork {
  boost::asio::any_io_executor executor;
  // Where an exception escaping a detached request is logged.
  LogHook log;
  // Asks one peer for the peers closer to the key: those it named that we
  // can reach, or an error when it failed. Not called once stopped.
  std::function<Task<Result<std::vector<PeerId>>>(PeerId)> ask;
  // True once the owner has stopped: answers are then ignored and the run
  // ends at its next wake-up.
  std::function<bool()> stopped;
  // Whether we know an address of `peer` (for a peer lookup).
  std::function<bool(const PeerId&)> reachable;
};

// Runs `lookup` until one of its ends. With `wanted`, the run also ends as
// soon as an answer names that peer (or comes from it) and it is reachable.
Task<ClosestPeersResult> runLookup(LookupNetwork network, Lookup lookup,
                                   std::optional<PeerId> wanted, std::chrono::milliseconds limit);

}  // namespace p2p::kad
