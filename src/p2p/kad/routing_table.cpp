/*
 * Sorts peers into buckets by how many leading bits their key shares with the local key. Within a
 * bucket the vector order carries the recency: a peer that is seen moves to the back, so the front
 * is the one offered for a liveness check. Adding and removing keep a separate total in step with
 * the buckets, and lookups by distance scan all buckets.
 */
#include "p2p/kad/routing_table.hpp"

#include <algorithm>

namespace p2p::kad {

RoutingTable::RoutingTable(const PeerId& local, std::size_t bucketSize)
    : local_(local), localKey_(keyOf(local)), bucketSize_(bucketSize) {}

std::size_t RoutingTable::bucketIndex(const Key& key) const {
  // A key equal to ours shares all kKeyBits bits, one past the last bucket, so the index is
  // clamped: 256 becomes 255.
  return std::min(commonPrefixLength(localKey_, key), kKeyBits - 1);
}

RoutingTable::Bucket::iterator RoutingTable::find(Bucket& bucket, const PeerId& peer) {
  return std::find_if(bucket.begin(), bucket.end(),
                      [&peer](const Entry& entry) { return entry.peer == peer; });
}

RoutingTable::AddOutcome RoutingTable::add(const PeerId& peer, Time now) {
  if (peer == local_) return {AddResult::kSelf, std::nullopt};
  const Key key = keyOf(peer);
  Bucket& bucket = bucketFor(key);
  if (auto found = find(bucket, peer); found != bucket.end()) {
    // Moved out before the erase, which invalidates `found`. The bucket ends at its old length, so
    // a refresh works in a full bucket and leaves size_ alone.
    Entry entry = std::move(*found);
    bucket.erase(found);
    entry.lastSeen = now;
    bucket.push_back(std::move(entry));
    return {AddResult::kRefreshed, std::nullopt};
  }
  if (bucket.size() >= bucketSize_) return {AddResult::kBucketFull, bucket.front().peer};
  bucket.push_back(Entry{peer, key, now});
  ++size_;
  return {AddResult::kAdded, std::nullopt};
}

bool RoutingTable::replace(const PeerId& stale, const PeerId& fresh, Time now) {
  // `stale` goes even when `fresh` cannot be added, for instance because `fresh` belongs to a
  // different bucket that is full.
  remove(stale);
  // Without this test, add() would refresh an entry that is already present and change its place
  // in the bucket.
  if (contains(fresh)) return false;
  return add(fresh, now).result == AddResult::kAdded;
}

void RoutingTable::touch(const PeerId& peer, Time now) {
  Bucket& bucket = bucketFor(keyOf(peer));
  auto found = find(bucket, peer);
  if (found == bucket.end()) return;
  Entry entry = std::move(*found);
  bucket.erase(found);
  entry.lastSeen = now;
  bucket.push_back(std::move(entry));
}

bool RoutingTable::remove(const PeerId& peer) {
  Bucket& bucket = bucketFor(keyOf(peer));
  auto found = find(bucket, peer);
  if (found == bucket.end()) return false;
  bucket.erase(found);
  --size_;
  return true;
}

bool RoutingTable::contains(const PeerId& peer) const {
  const Bucket& bucket = buckets_[bucketIndex(keyOf(peer))];
  return std::any_of(bucket.begin(), bucket.end(),
                     [&peer](const Entry& entry) { return entry.peer == peer; });
}

std::vector<PeerId> RoutingTable::closest(const Key& target, std::size_t count) const {
  // Holds pointers into the buckets, so only the peers that are returned get copied.
  std::vector<std::pair<Key, const PeerId*>> all;
  all.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& entry : bucket) all.emplace_back(distance(entry.key, target), &entry.peer);
  }
  const std::size_t take = std::min(count, all.size());
  // Orders just the first `take` entries; the rest stay unsorted.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*all[i].second);
  return out;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& entry : bucket) out.push_back(entry.peer);
  }
  return out;
}

std::vector<PeerId> RoutingTable::bucket(std::size_t index) const {
  std::vector<PeerId> out;
  if (index >= buckets_.size()) return out;
  for (const auto& entry : buckets_[index]) out.push_back(entry.peer);
  return out;
}

}  // namespace p2p::kad
