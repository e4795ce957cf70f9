// One iterative lookup as a state machine: the peers seen so far ordered by
// distance to the target, each not yet asked, waiting for its answer,
// answered or failed. The driver asks for the next peers to query (at most
// `concurrency` in flight), reports answers (with the closer peers they
// name) and failures, and stops when finished(): the `k` closest peers seen
// have all answered or failed, and of those still standing the `resiliency`
// closest have answered; or nothing is left to ask. No I/O.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/key.hpp"

namespace p2p::kad {

struct LookupConfig {
  std::size_t k = 20;
  std::size_t concurrency = 10;
  std::size_t resiliency = 3;
  // Peers tracked at once; the farthest not yet asked are dropped beyond
  // it, so peers cannot make a lookup grow without end.
  std::size_t maxTracked = 400;
};

class Lookup {
 public:
  enum class State { kNotAsked, kWaiting, kAnswered, kFailed };

  // `seeds`: where to start (the closest peers of our table). `self` is
  // never asked.
  Lookup(const Key& target, const PeerId& self, LookupConfig config,
         const std::vector<PeerId>& seeds);

  // Peers to query now; each becomes waiting. Empty when finished or when
  // `concurrency` requests are in flight.
  std::vector<PeerId> next();
  // An answer from a waiting peer, with the peers it says are closer.
  void answered(const PeerId& peer, const std::vector<PeerId>& closerPeers);
  void failed(const PeerId& peer);

  bool finished() const;
  // The `k` closest peers that answered, closest first.
  std::vector<PeerId> closestAnswered() const;
  // Request waves: a seed is asked in wave 1, a peer first named in an
  // answer of wave n in wave n + 1; this is the deepest wave asked.
  std::size_t rounds() const { return rounds_; }
  std::size_t inFlight() const { return inFlight_; }
  std::size_t queried() const { return queried_; }
  // kNotAsked also for a peer never seen.
  State state(const PeerId& peer) const;
  const Key& target() const { return target_; }

 private:
  struct Candidate {
    PeerId peer;
    State state = State::kNotAsked;
    std::size_t wave = 1;
  };

  void see(const PeerId& peer, std::size_t wave);
  Candidate* find(const PeerId& peer);
  const Candidate* find(const PeerId& peer) const;

  Key target_;
  PeerId self_;
  LookupConfig config_;
  std::map<Key, Candidate> candidates_;  // by distance to the target
  std::size_t inFlight_ = 0;
  std::size_t rounds_ = 0;
  std::size_t queried_ = 0;
};

}  // namespace p2p::kad
