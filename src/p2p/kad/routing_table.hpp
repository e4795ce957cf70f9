// The Kademlia routing table: 256 buckets, one per length of the prefix a
// peer's key shares with ours, each holding at most `bucketSize` peers in
// order of when they were last seen (least recently seen first). Only peers
// that speak the DHT protocol belong here; that is the caller's check. A
// full bucket keeps its entries: a newcomer only takes the place of the
// least recently seen peer after that peer failed a liveness check, which
// the caller runs. No I/O and no clock: times come in with the calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/key.hpp"

namespace p2p::kad {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

class RoutingTable {
 public:
  enum class AddResult {
    kAdded,       // new entry
    kRefreshed,   // was there; now the most recently seen of its bucket
    kBucketFull,  // not added; `check` names the peer to test for liveness
    kSelf,        // our own ID, never kept
  };
  struct AddOutcome {
    AddResult result;
    std::optional<PeerId> check;
  };

  RoutingTable(const PeerId& local, std::size_t bucketSize);

  // A peer that speaks the protocol was seen (identify, an answer).
  AddOutcome add(const PeerId& peer, Time now);
  // After a failed liveness check of `stale`: removes it and adds `fresh`
  // if its bucket then has room. False when `fresh` was not added.
  bool replace(const PeerId& stale, const PeerId& fresh, Time now);
  // After a passed liveness check: marks the peer seen now, if present.
  void touch(const PeerId& peer, Time now);
  bool remove(const PeerId& peer);

  bool contains(const PeerId& peer) const;
  // The `count` peers closest to `target`, closest first.
  std::vector<PeerId> closest(const Key& target, std::size_t count) const;
  std::vector<PeerId> peers() const;
  std::size_t size() const { return size_; }
  std::size_t bucketSize() const { return bucketSize_; }
  // Bucket of a peer: the length of the prefix its key shares with ours.
  std::size_t bucketIndex(const Key& key) const;
  // Peers in one bucket, least recently seen first.
  std::vector<PeerId> bucket(std::size_t index) const;
  const Key& localKey() const { return localKey_; }

 private:
  struct Entry {
    PeerId peer;
    Key key;
    Time lastSeen;
  };
  using Bucket = std::vector<Entry>;

  Bucket& bucketFor(const Key& key) { return buckets_[bucketIndex(key)]; }
  static Bucket::iterator find(Bucket& bucket, const PeerId& peer);

  PeerId local_;
  Key localKey_;
  std::size_t bucketSize_;
  std::size_t size_ = 0;
  // Index kKeyBits would be our own key, which is never stored.
  std::array<Bucket, kKeyBits> buckets_;
};

}  // namespace p2p::kad
